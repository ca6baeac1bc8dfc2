/*
 * Reads a dataset record and its children from an answer body. The top-level reader runs the
 * diagnosis check, reads the scalar, list and map members, then reads "kumuloConfig" from inside
 * "$properties" and hands each element of "children" to Child::FromJson, which runs no check of
 * its own.
 */
#include "cloud_client/Dataset.h"

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

Dataset::Child Dataset::Child::FromJson(const web::json::value& element) {
  Child child;
  // Missing members leave the root empty and the scopes list empty.
  ReadStringField(element, "root", child, SetField(&Child::root));
  ReadStringListField(element, "scopes", child, SetField(&Child::scopes));
  return child;
}

std::unique_ptr<Dataset> Dataset::FromJson(const web::json::value& body) {
  CheckDiagnoses(body);
  auto dataset = std::make_unique<Dataset>();
  Dataset& d = *dataset;
  ReadStringField(body, "$uuid", d, SetField(&Dataset::uuid));
  ReadStringField(body, "$title", d, SetField(&Dataset::title));
  ReadStringField(body, "application", d, SetField(&Dataset::application));
  ReadStringField(body, "version", d, SetField(&Dataset::version));
  ReadStringField(body, "owner", d, SetField(&Dataset::owner));
  ReadStringField(body, "created", d, SetField(&Dataset::created));
  ReadStringField(body, "updated", d, SetField(&Dataset::updated));
  ReadStringListField(body, "scopes", d, SetField(&Dataset::scopes));
  ReadStringMapField(body, "$properties", d, SetField(&Dataset::properties));
  // A body without "$properties" (or with it null) has no "kumuloConfig": the map stays empty.
  if (body.has_field("$properties")) {
    // The nested object is read a second time for its integer members, so one "$properties" feeds
    // both `properties` and `kumuloConfig`.
    ReadIntMapField(body.at("$properties"), "kumuloConfig", d, SetField(&Dataset::kumuloConfig));
  }
  if (body.has_field("children")) {
    ForEachElement(body.at("children"), [&d](const web::json::value& element) {
      // A wrong-kind member in any child throws, and the partly filled dataset is freed with its
      // unique_ptr; no partial result is returned.
      d.children.push_back(Child::FromJson(element));
    });
  }
  return dataset;
}

}  // namespace KumuloClientLib

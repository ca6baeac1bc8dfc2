#include "cloud_client/Dataset.h"

#include "cloud_client/Diagnoses.h"
#include "cloud_client/JsonFields.h"

namespace KumuloClientLib {

Dataset::Child Dataset::Child::FromJson(const web::json::value& element) {
  Child child;
  ReadStringField(element, U("root"), child, SetField(&Child::root));
  ReadStringListField(element, U("scopes"), child, SetField(&Child::scopes));
  return child;
}

std::unique_ptr<Dataset> Dataset::FromJson(const web::json::value& body) {
  CheckDiagnoses(body);
  auto dataset = std::make_unique<Dataset>();
  Dataset& d = *dataset;
  ReadStringField(body, U("$uuid"), d, SetField(&Dataset::uuid));
  ReadStringField(body, U("$title"), d, SetField(&Dataset::title));
  ReadStringField(body, U("application"), d, SetField(&Dataset::application));
  ReadStringField(body, U("version"), d, SetField(&Dataset::version));
  ReadStringField(body, U("owner"), d, SetField(&Dataset::owner));
  ReadStringField(body, U("created"), d, SetField(&Dataset::created));
  ReadStringField(body, U("updated"), d, SetField(&Dataset::updated));
  ReadStringListField(body, U("scopes"), d, SetField(&Dataset::scopes));
  ReadStringMapField(body, U("$properties"), d, SetField(&Dataset::properties));
  // A body without "$properties" (or with it null) has no "kumuloConfig": the map stays empty.
  if (body.has_field(U("$properties"))) {
    ReadIntMapField(body.at(U("$properties")), U("kumuloConfig"), d,
                    SetField(&Dataset::kumuloConfig));
  }
  if (body.has_field(U("children"))) {
    ForEachElement(body.at(U("children")), [&d](const web::json::value& element) {
      d.children.push_back(Child::FromJson(element));
    });
  }
  return dataset;
}

}  // namespace KumuloClientLib

#pragma once

#include <cstdint>
#include <string>

namespace DatabaseLib {

// One cloud-enabled Datasets row as ServerDatabase::GetCloudEnabledDatasets returns it. Only Path
// is used by the service; the other fields carry the row's columns 5, 6 and 7 along unchanged.
struct DatasetRow {
  std::string Path;     // the data path (column 1)
  std::string column5;  // text of column 5 ("" for NULL)
  std::string column6;  // text of column 6 ("" for NULL)
  int64_t column7 = 0;  // column 7 read as a 32-bit number (strtol, base 0, saturating)
};

}  // namespace DatabaseLib

#include "foundation/Registry.h"

#include "platform/Locations.h"
#include "platform/RegistryFile.h"

namespace UtilsLib {

bool ReadRegistryDword(const std::string& valueName, uint32_t* value) {
  Platform::RegistryValue data;
  if (!Platform::ReadRegistryValue(Platform::RegistryFilePath(), kServiceRegistryKey, valueName,
                                   &data)) {
    return false;
  }
  if (data.data.size() > 4) return false;
  uint32_t result = 0;
  for (size_t i = 0; i < data.data.size(); ++i) result |= static_cast<uint32_t>(data.data[i]) << (8 * i);
  *value = result;
  return true;
}

bool ReadRegistryString(std::string* value, const std::string& valueName) {
  Platform::RegistryValue data;
  if (!Platform::ReadRegistryValue(Platform::RegistryFilePath(), kServiceRegistryKey, valueName,
                                   &data)) {
    return false;
  }
  std::string text(data.data.begin(), data.data.end());
  *value = text.substr(0, text.find('\0'));
  return true;
}

}  // namespace UtilsLib

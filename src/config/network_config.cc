#include "config/network_config.h"

namespace reachmeter {

// Placeholders until the probe configuration loader lands.
Result<NetworkConfig> DecodeNetworkConfig(const std::string&) {
  return MakeError("probe configuration loader not built yet");
}

Status SafeConfig::ReloadConfig(const std::string& path) { return ReloadConfigForHost(path, ""); }

Status SafeConfig::ReloadConfigForHost(const std::string&, const std::string&) {
  return MakeError("probe configuration loader not built yet");
}

}  // namespace reachmeter

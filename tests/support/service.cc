#include "support/service.h"

namespace reachmeter::testing {

Service::Service(const std::string& extra_settings, std::vector<std::string> extra_args, int port,
                 const std::string& max_size, std::vector<std::string> launcher)
    : port_(port) {
  // A plain byte count as size by default: it parses with any size parser.
  settings_ =
      dir_.Write("settings.yaml", "port: " + std::to_string(port_) +
                                      "\nlog:\n  log_path: " + dir_.File("log/rm.log") +
                                      "\n  max_size: \"" + max_size + "\"\n" + extra_settings);
  std::vector<std::string> argv = std::move(launcher);
  for (const std::string& a : {std::string(REACHMETER_BINARY), std::string("-c"), settings_,
                               std::string("--config.file=")}) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  child_ = std::make_unique<ChildProcess>(argv, dir_.path());
}

}  // namespace reachmeter::testing

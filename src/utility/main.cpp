// brindlemoors-end-utility: registration, daemon control and the local web API.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "utility/cli/serve_command.h"

int main(int argc, char** argv) {
  CLI::App app("BrindleMoors End Utility \u2014 Registration and daemon management", "brindlemoors-end-utility");
  app.require_subcommand(0, 1);

  bm::utility::ServeOptions serve;
  std::uint32_t parent_pid = 0;
  std::string token_file;
  CLI::App* serve_app = app.add_subcommand("serve", "Start the web UI server (headless)");
  serve_app->add_option("--port", serve.port)->type_name("PORT")->default_str("9091");
  auto* parent_option = serve_app->add_option("--parent-pid", parent_pid)->type_name("PARENT_PID");
  auto* token_option = serve_app->add_option("--token-file", token_file,
                                             "File holding the UI session token (written by the GUI, deleted once "
                                             "read). If omitted, a token is generated and the URL to open is printed")
                           ->type_name("TOKEN_FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  if (serve_app->parsed()) {
    if (*parent_option) serve.parent_pid = parent_pid;
    if (*token_option) serve.token_file = token_file;
    return bm::utility::serve_command(serve);
  }
  std::fputs(app.help().c_str(), stdout);
  return 0;
}

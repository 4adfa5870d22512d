// dev-auth-manager: an HTTPS Authorization Manager for development and tests.
// See README.md beside this file.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "am_server.h"
#include "am_state.h"
#include "common/crypto.h"
#include "dev_pki.h"

namespace {

using bm::Result;
using namespace bm::dev;

// Turns a result into the exit code, 0 or 1. Errors go to standard error, so a script capturing
// standard output gets nothing but the printed UUID.
int finish(const Result<void>& result) {
  if (result) return 0;
  std::cerr << "dev-auth-manager: " << result.error().message << "\n";
  return 1;
}

// Changes state.json of an initialised state directory.
Result<void> change_state(const std::string& dir, const std::function<Result<void>(AmState&)>& change) {
  // ensure_initialised releases the state lock before update takes it; calling one while the other
  // holds it would block forever.
  StateDirectory state(dir);
  if (auto ready = state.ensure_initialised(); !ready) return ready;
  return state.update(change);
}

}  // namespace

// Options are bound by reference to the locals below, which therefore have to live until parsing
// is done. Exactly one subcommand is required, and after parsing its App pointer tests true in the
// chain of ifs that runs it.
int main(int argc, char** argv) {
  CLI::App app{"Development Authorization Manager"};
  app.require_subcommand(1);
  std::string dir;
  // All subcommands share `dir`; as one of them runs per process, they can't overwrite each
  // other's value.
  auto state_dir = [&](CLI::App* command) {
    command->add_option("--state-dir", dir, "state directory (created with its PKI when missing)")->required();
  };

  std::vector<std::string> server_addresses;
  auto* init = app.add_subcommand("init", "create the state directory and its PKI");
  state_dir(init);
  // Each address ends up in a comma-separated extension text after "IP:", so it has to be a plain
  // dotted IPv4 address; the check refuses anything else during parsing.
  init->add_option("--server-address", server_addresses,
                   "a further IP address for the server certificate (when it is created)")
      ->check(CLI::ValidIPV4);

  ServeOptions serve_options;
  // Parsed as a plain number and converted to a duration once the serve command is known to run.
  long long stall_seconds = 0;
  auto* serve_command = app.add_subcommand("serve", "serve the REST API over HTTPS");
  state_dir(serve_command);
  serve_command->add_option("--host", serve_options.host, "address to listen on")->capture_default_str();
  serve_command->add_option("--port", serve_options.port, "port; 0 picks a free one")->capture_default_str();
  serve_command->add_flag("--self-signed-server-cert", serve_options.self_signed,
                          "present the self-signed certificate for " + std::string(kSelfSignedServerName));
  serve_command->add_option("--protection-code", serve_options.protection_code,
                            "registration requires this X-Protection-Code");
  serve_command->add_option("--fail-path", serve_options.failure.path_prefix,
                            "failure switches apply to paths with this prefix (default: all)");
  serve_command->add_option("--fail-status", serve_options.failure.status, "answer with this status");
  serve_command->add_option("--fail-body", serve_options.failure.body, "answer with this body");
  // Both ends of the range are allowed: 300 passes, 301 is refused during parsing.
  serve_command->add_option("--stall-seconds", stall_seconds, "wait this long before answering")
      ->check(CLI::Range(0LL, static_cast<long long>(kLongestStall.count())));

  EdgeRecord edge;
  auto* add_edge = app.add_subcommand("add-edge", "add an edge; prints its UUID");
  state_dir(add_edge);
  // Left empty when not given, which is the sign for making a new UUID after parsing.
  add_edge->add_option("--uuid", edge.uuid, "edge UUID (default: a new one)");
  add_edge->add_option("--name", edge.name, "edge name")->required();
  add_edge->add_option("--address", edge.address_or_hostname, "edge address or host name")->required();
  add_edge->add_option("--port", edge.port, "edge port")->required();

  AuthorizationRecord authorization;
  auto* add_authorization = app.add_subcommand("add-authorization", "add a channel authorization; prints its UUID");
  state_dir(add_authorization);
  add_authorization->add_option("--uuid", authorization.uuid, "channel UUID (default: a new one)");
  add_authorization->add_option("--initiator", authorization.client, "initiator end UUID")->required();
  add_authorization->add_option("--responder", authorization.resource, "responder end UUID")->required();
  add_authorization->add_option("--protocol", authorization.protocol, "IP protocol number")->capture_default_str();
  // This and the channel name stay unset when not given and are stored as null, which differs from
  // a port of 0 or an empty name.
  add_authorization->add_option("--destination-port", authorization.destination_port, "destination port");
  add_authorization->add_option("--name", authorization.channel_name, "channel name");

  std::string removed_channel;
  auto* remove_authorization = app.add_subcommand("remove-authorization", "remove a channel authorization");
  state_dir(remove_authorization);
  remove_authorization->add_option("--uuid", removed_channel, "channel UUID")->required();

  long long lifetime_seconds = 0;
  auto* lifetime = app.add_subcommand("set-cert-lifetime", "lifetime of end certificates issued from now on");
  state_dir(lifetime);
  lifetime->add_option("--seconds", lifetime_seconds, "lifetime in seconds")->required();

  std::string end_uuid, end_name;
  auto* rename = app.add_subcommand("rename-end", "change the name of a registered end");
  state_dir(rename);
  rename->add_option("--uuid", end_uuid, "end UUID")->required();
  rename->add_option("--name", end_name, "new name")->required();

  auto* rotate_ca = app.add_subcommand("rotate-ca", "put a new CA certificate first in every reply's ca_certificates");
  state_dir(rotate_ca);

  std::string edge_uuid, cert_out, key_out;
  auto* edge_cert = app.add_subcommand("issue-edge-cert", "issue a certificate for an edge UUID");
  state_dir(edge_cert);
  edge_cert->add_option("--uuid", edge_uuid, "edge UUID, the certificate's DNS name")->required();
  edge_cert->add_option("--cert-out", cert_out, "where to write the certificate (PEM)")->required();
  edge_cert->add_option("--key-out", key_out, "where to write the private key (PKCS#8 PEM)")->required();

  // Has to follow all option definitions. For --help or bad arguments the macro prints a message
  // and returns from main, so the code below can rely on the required options being filled in.
  CLI11_PARSE(app, argc, argv);

  // This is the one subcommand that passes extra addresses. If another one creates the directory
  // first, the server certificate is made without them, and a later init leaves that existing
  // certificate alone.
  if (*init) return finish(StateDirectory(dir).ensure_initialised(server_addresses));
  if (*serve_command) {
    serve_options.failure.stall = std::chrono::seconds(stall_seconds);
    return finish(serve(StateDirectory(dir), serve_options));
  }
  if (*add_edge) {
    // Chosen before the change, because the stored record and the line printed afterwards have to
    // carry the same UUID.
    if (edge.uuid.empty()) edge.uuid = bm::random_uuid_v4().value();
    auto added = change_state(dir, [&](AmState& state) -> Result<void> {
      state.edges.push_back(edge);
      return {};
    });
    // Printed after state.json has been replaced, so a UUID on standard output belongs to a stored
    // edge.
    if (added) std::cout << edge.uuid << "\n";
    return finish(added);
  }
  if (*add_authorization) {
    // As for edges, the UUID is fixed before the record is copied into the state, and printed once
    // the state is stored.
    if (authorization.uuid.empty()) authorization.uuid = bm::random_uuid_v4().value();
    auto added = change_state(dir, [&](AmState& state) -> Result<void> {
      state.channel_authorizations.push_back(authorization);
      return {};
    });
    if (added) std::cout << authorization.uuid << "\n";
    return finish(added);
  }
  if (*remove_authorization) {
    return finish(change_state(dir, [&](AmState& state) -> Result<void> {
      // Removes all entries with this UUID. When none matches, the error makes update return
      // before writing, so state.json stays untouched and the command exits with 1.
      if (std::erase_if(state.channel_authorizations, [&](const auto& a) { return a.uuid == removed_channel; }) == 0)
        return bm::fail("No channel authorization " + removed_channel);
      return {};
    }));
  }
  if (*lifetime) {
    return finish(change_state(dir, [&](AmState& state) -> Result<void> {
      // Certificates already issued keep their expiry, since the value is read at the moment of
      // issuing, as issue-edge-cert does below.
      state.cert_lifetime_seconds = lifetime_seconds;
      return {};
    }));
  }
  if (*rename) {
    return finish(change_state(dir, [&](AmState& state) -> Result<void> {
      // Stops at the first match and changes the name alone; the end's uuid and dn stay as they
      // were. An unknown UUID fails without a write.
      for (auto& end : state.ends)
        if (end.uuid == end_uuid) {
          end.name = end_name;
          return {};
        }
      return bm::fail("No end " + end_uuid);
    }));
  }
  if (*rotate_ca) {
    StateDirectory state(dir);
    // rotate_ca creates neither the directory nor the issuing CA, so both have to be in place
    // before it. It takes the state lock itself, which is free again once ensure_initialised has
    // returned.
    if (auto ready = state.ensure_initialised(); !ready) return finish(ready);
    return finish(state.rotate_ca());
  }
  if (*edge_cert) {
    StateDirectory state(dir);
    if (auto ready = state.ensure_initialised(); !ready) return finish(ready);
    // Supplies the configured lifetime: after set-cert-lifetime with 3600, the certificate ends
    // one hour from now. Nothing in state.json changes, and the UUID is not looked up among the
    // stored edges.
    auto lifetime_now = state.load();
    if (!lifetime_now) return finish(std::unexpected(lifetime_now.error()));
    auto pair = state.issue_identity(edge_uuid, lifetime_now->cert_lifetime_seconds);
    if (!pair) return finish(std::unexpected(pair.error()));
    auto written = write_text_file(cert_out, bm::certificate_pem(*pair->cert), 0644);
    // The key is written only after the certificate succeeded, and `written` then carries the
    // outcome of whichever write came last. Mode 0600 keeps the key to its owner.
    if (written) written = write_text_file(key_out, bm::private_key_pem(*pair->key), 0600);
    return finish(written);
  }
  // Parsing accepts exactly one subcommand and each has returned above; a subcommand added without
  // its own branch would end here with exit code 1 and no message.
  return 1;
}

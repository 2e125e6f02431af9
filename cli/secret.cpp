// The `secret` subcommand: agents ask the running application to store a secret, run a fixed
// operation with a stored one and follow their requests. No argument carries a value; replies
// carry only ids, names, status words and operation results. Every failure is one status word:
// on standard output as {"status":"<word>"} with --json, else "<program>: <word>" on standard
// error; exit status 1.
#include <cstdio>
#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "core/jsonio.h"
#include "cli/output.h"
#include "core/secrets/client.h"

namespace cli {

namespace {

// One set of fields serves every subcommand, since only one can run per invocation. An absent
// project stays distinct from a given one so that canonical_project can fall back to the current
// directory; an absent wait means that request returns without a second exchange.
struct Args {
  std::string name, provider, purpose, secret_id, operation, request_id;
  std::optional<std::string> project;
  std::optional<int> wait;
  int timeout = 60, limit = 20, offset = 0;
};

enum class Sub { request, use, status, show, wait, cancel, list, capabilities };

// Statuses the application may send that end in exit status 0. "pending" and "cancelled" count as
// success because the exchange itself worked; the caller reads the word to learn the outcome.
const std::vector<std::string> SUCCESS = {"ok", "done", "saved", "pending", "cancelled"};
// Failure words passed on to the user unchanged. A status in neither list becomes "invalid_reply",
// so a new word from the application must be added to one of the two lists before it can be shown.
const std::vector<std::string> FAILURE = {
    "busy",          "denied",           "expired",           "revoked",
    "conflict",      "not_found",        "forbidden",         "invalid_input",
    "ui_unavailable", "signing_required", "storage_mismatch", "upstream_invalid",
    "upstream_rejected", "storage_unavailable", "permission_required", "upstream_unavailable",
    "operation_unavailable"};

bool member_of(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Prints the status word itself and returns a Failure with an empty message, because the word has
// already been written by then. With json the word goes through string_literal, which supplies the
// quotes.
Outcome failed(bool json, const std::string& word) {
  if (json)
    std::fputs(("{\"status\":" + jsonio::string_literal(word) + "}\n").c_str(), stdout);
  else
    std::fprintf(stderr, "%s: %s\n", std::string(output::prog()).c_str(), word.c_str());
  return std::unexpected(Failure{"", 1});
}

// The project as its canonical absolute path ("." when none), checked as a label.
std::optional<std::string> canonical_project(const std::optional<std::string>& project) {
  // The error_code overload keeps a missing or unreadable path from throwing; it becomes nullopt,
  // which the callers report as "invalid_input". Links are resolved first, so the 240 limit
  // applies to the resolved path and not to what was typed.
  std::error_code ec;
  auto path = std::filesystem::canonical(project.value_or("."), ec);
  if (ec) return std::nullopt;
  std::string text = path.string();
  if (!secrets::valid_label(text, 240)) return std::nullopt;
  return text;
}

void print_success(bool json, const secrets::Response& r) {
  if (json) {
    std::fputs((secrets::encode_response(r) + "\n").c_str(), stdout);
    return;
  }
  std::string out;
  // The first field present decides the text form, so a reply with both a result and a request id
  // shows only the result. An empty list of secrets with no next offset prints nothing at all,
  // while a reply with none of these fields prints its bare status.
  if (r.result) {
    out = r.status + "\t" + *r.result + "\n";
  } else if (r.request_id) {
    out = r.status + "\t" + *r.request_id + "\n";
  } else if (r.info) {
    std::string ops;
    // Joins the operations with commas inside one tab-separated column, for example
    // "github_user,stripe_balance"; a secret with no granted operation leaves the column empty.
    for (auto o : r.info->allowed_operations) ops += (ops.empty() ? "" : ",") + std::string(secrets::operation_name(o));
    const auto& s = r.info->secret;
    out = s.id + "\t" + s.name + "\t" + std::string(secrets::service_name(s.provider)) + "\t" + ops + "\n";
  } else if (r.secrets) {
    for (const auto& s : *r.secrets) out += s.id + "\t" + s.name + "\t" + std::string(secrets::service_name(s.provider)) + "\n";
    if (r.next_offset) out += "next_offset\t" + std::to_string(*r.next_offset) + "\n";
  } else {
    out = r.status + "\n";
  }
  std::fputs(out.c_str(), stdout);
}

// Checks the arguments, builds one request, exchanges it with the application and sorts the reply
// by its status word. Invalid arguments return before any exchange, and capabilities is answered
// from fixed text, so it works without the application running.
Outcome run(Sub sub, const Args& a, bool json) {
  if (sub == Sub::capabilities) {
    std::fputs(json ? "{\"operations\":[\"github_user\",\"stripe_balance\"]}\n" : "github_user\tstripe_balance\n", stdout);
    return {};
  }
  secrets::Request req;
  switch (sub) {
    case Sub::request: {
      auto project = canonical_project(a.project);
      if (!secrets::valid_label(a.name, 80) || !secrets::valid_label(a.purpose, 160) || !project)
        return failed(json, "invalid_input");
      req.cmd = secrets::Command::request;
      req.name = a.name;
      // The dereference relies on the IsMember check in declare_secret. A provider added to that
      // list must also be known to service_from; the same holds for operations and operation_from.
      req.provider = *secrets::service_from(a.provider);
      req.purpose = a.purpose;
      req.project = project;
      break;
    }
    case Sub::use: {
      auto project = canonical_project(a.project);
      if (!secrets::valid_id(a.secret_id) || !project) return failed(json, "invalid_input");
      req.cmd = secrets::Command::use;
      req.secret_id = a.secret_id;
      req.operation = *secrets::operation_from(a.operation);
      req.project = project;
      break;
    }
    case Sub::status:
    case Sub::wait:
    case Sub::cancel:
      if (!secrets::valid_id(a.request_id)) return failed(json, "invalid_input");
      req.cmd = sub == Sub::status ? secrets::Command::status
                : sub == Sub::wait ? secrets::Command::wait
                                   : secrets::Command::cancel;
      req.request_id = a.request_id;
      // Set for all three commands, though only wait has a --timeout option; status and cancel
      // carry the default of 60.
      req.timeout = static_cast<std::uint64_t>(a.timeout);
      break;
    case Sub::show:
      if (!secrets::valid_id(a.secret_id)) return failed(json, "invalid_input");
      req.cmd = secrets::Command::info;
      req.secret_id = a.secret_id;
      break;
    case Sub::list: {
      auto project = canonical_project(a.project);
      // The parser's range for --offset runs to 65535, so an offset of 201 gets past it and is
      // refused here with a status word instead of a usage error.
      if (a.offset > 200 || !project) return failed(json, "invalid_input");
      req.cmd = secrets::Command::list;
      req.project = project;
      req.limit = static_cast<std::uint64_t>(a.limit);
      req.offset = static_cast<std::uint64_t>(a.offset);
      break;
    }
    case Sub::capabilities: break;
  }
  auto reply = secrets::exchange(req);
  if (!reply) return failed(json, "app_unavailable");
  // With --wait, a second exchange follows the request id just received, and its reply replaces
  // the first. The status judged and printed below is then the outcome of the wait. A reply
  // without a request id skips this and is judged as it stands.
  if (sub == Sub::request && a.wait && reply->request_id) {
    secrets::Request w;
    w.cmd = secrets::Command::wait;
    w.request_id = *reply->request_id;
    w.timeout = static_cast<std::uint64_t>(*a.wait);
    reply = secrets::exchange(w);
    if (!reply) return failed(json, "app_unavailable");
  }
  if (member_of(FAILURE, reply->status)) return failed(json, reply->status);
  if (!member_of(SUCCESS, reply->status)) return failed(json, "invalid_reply");
  print_success(json, *reply);
  return {};
}

}  // namespace

Handler declare_secret(CLI::App& root) {
  // Shared ownership is needed because the option bindings, callbacks and h.run use these objects
  // after this function has returned.
  auto args = std::make_shared<Args>();
  // The initial value is only a placeholder: require_subcommand(1) makes a parse without a
  // subcommand fail, and the callback of the one given overwrites it.
  auto chosen = std::make_shared<Sub>(Sub::capabilities);
  CLI::App* secret = root.add_subcommand("secret", "Save and use app-held secrets");
  secret->require_subcommand(1);
  const std::vector<std::string> providers = {"github", "stripe", "generic"};
  const std::vector<std::string> operations = {"github_user", "stripe_balance"};
  // Captures by reference, which is sound only because the helper is called within this function;
  // the callback it installs copies the shared pointer instead.
  auto sub = [&](const char* name, const char* about, Sub which) {
    CLI::App* app = secret->add_subcommand(name, about);
    app->callback([chosen, which] { *chosen = which; });
    return app;
  };

  CLI::App* request = sub("request", "Ask app to save a key", Sub::request);
  request->add_option("name", args->name)->type_name("NAME")->required();
  request->add_option("--provider", args->provider)->type_name("PROVIDER")->required()->check(CLI::IsMember(providers));
  request->add_option("--purpose", args->purpose)->type_name("PURPOSE")->required();
  request->add_option("--project", args->project)->type_name("PROJECT");
  decimal_value(request->add_option("--wait", args->wait)->type_name("WAIT"), 60)->check(CLI::Range(1, 60));

  CLI::App* use = sub("use", "Run a granted fixed operation", Sub::use);
  use->add_option("secret_id", args->secret_id)->type_name("SECRET_ID")->required();
  use->add_option("operation", args->operation)->type_name("OPERATION")->required()->check(CLI::IsMember(operations));
  use->add_option("--project", args->project)->type_name("PROJECT");

  CLI::App* status = sub("status", "Check a save request", Sub::status);
  status->add_option("request_id", args->request_id)->type_name("REQUEST_ID")->required();

  CLI::App* show = sub("show", "Show name and granted operations", Sub::show);
  show->add_option("secret_id", args->secret_id)->type_name("SECRET_ID")->required();

  CLI::App* wait = sub("wait", "Wait for one save result", Sub::wait);
  wait->add_option("request_id", args->request_id)->type_name("REQUEST_ID")->required();
  decimal_value(wait->add_option("--timeout", args->timeout)->type_name("TIMEOUT"), 60)->check(CLI::Range(1, 60));

  CLI::App* cancel = sub("cancel", "Cancel a pending save", Sub::cancel);
  cancel->add_option("request_id", args->request_id)->type_name("REQUEST_ID")->required();

  CLI::App* list = sub("list", "List saved names in this project", Sub::list);
  list->add_option("--project", args->project)->type_name("PROJECT");
  decimal_value(list->add_option("--limit", args->limit)->type_name("LIMIT"), 50)->check(CLI::Range(1, 50));
  decimal_value(list->add_option("--offset", args->offset)->type_name("OFFSET"), 65535)->check(CLI::Range(0, 65535));

  sub("capabilities", "List fixed available operations", Sub::capabilities);

  Handler h;
  h.app = secret;
  h.before_session = true;
  h.run = [args, chosen](const Globals& g) { return run(*chosen, *args, g.json); };
  return h;
}

}  // namespace cli

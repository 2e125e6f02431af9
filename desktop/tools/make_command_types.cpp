// Build tool: make_command_types <output.d.ts> <records module>
// Writes the front end's declaration of the command table: every command's name with its
// argument object (camelCase keys, JSON types, optional keys marked), its reply's type and where
// it runs. Record arguments and replies name their TypeScript type in the records module, which
// the front end keeps by hand. A reply type naming anything but TypeScript's own types and the
// module's exported records stops the tool with the command's name: the front-end type check
// skips declaration files, so it would read such a name as `any`.
// Output is written only when it changed, so an unchanged table rebuilds nothing.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/table.h"

namespace {

using command_table::Type;

std::string ts_type(Type type) {
  switch (type) {
    case Type::text: return "string";
    case Type::flag: return "boolean";
    case Type::u16:
    case Type::u32:
    case Type::count: return "number";
    case Type::texts: return "string[]";
    case Type::json: return "R.Json";
    case Type::channel: return "R.ChannelRef";
    case Type::provider: return "R.SecretProvider";
    case Type::operations: return "R.SecretOperation[]";
    case Type::groups: return "R.MenuGroup[]";
    case Type::notice: return "R.Notice";
    case Type::range: return "R.InsightsRange";
    case Type::verified: return "R.VerifiedProfile";
    case Type::term_msg: return "R.TermCmd";
  }
  return "never";
}

// A reply's type as the table writes it, with each record it names (an identifier that starts
// with a capital letter, outside string literals; `Record` is TypeScript's own) read from the
// records module: "Account[] | null" is "R.Account[] | null". `names` receives every identifier.
std::string ts_reply(std::string_view type, std::vector<std::string>& names) {
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < type.size();) {
    char c = type[i];
    if (c == '"') quoted = !quoted;
    if (quoted || !word_char(c) || (i > 0 && word_char(type[i - 1]))) {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < type.size() && word_char(type[end])) ++end;
    std::string name(type.substr(i, end - i));
    if (std::isupper(static_cast<unsigned char>(name[0])) && name != "Record") out += "R.";
    out += name;
    names.push_back(std::move(name));
    i = end;
  }
  return out;
}

// The type names the records module exports.
std::set<std::string> exported_types(const std::string& text) {
  std::set<std::string> out;
  for (std::string_view lead : {"export interface ", "export type "}) {
    for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
      auto start = at + lead.size();
      auto end = start;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
      out.emplace(text, start, end - start);
    }
  }
  return out;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_command_types <output.d.ts> <records module>\n";
    return 2;
  }
  std::ostringstream out;
  out << "// Generated from the dispatcher's command table (desktop/commands/table.h); do not edit.\n"
      << "import type * as R from \"" << argv[2] << "\";\n\n"
      << "// The argument object of every command, by command name.\n"
      << "export interface CommandArgs {\n";
  for (const auto& entry : commands::table::entries) {
    out << "  " << entry.name << ": ";
    if (entry.params.empty()) {
      out << "R.NoArgs;\n";
      continue;
    }
    out << "{";
    for (const auto& p : entry.params) {
      out << " " << p.key << (p.optional ? "?: " : ": ") << ts_type(p.type) << (p.optional ? " | null" : "") << ";";
    }
    out << " };\n";
  }
  out << "}\n\nexport type CommandName = keyof CommandArgs;\n\n"
      << "// The reply of every command, by command name.\n"
      << "export interface CommandReplies {\n";
  // The declaration is not type-checked itself, so a reply naming no record is refused here.
  const std::string records_path = std::string(argv[2]) + ".ts";
  const auto records = exported_types(read_all(records_path));
  const std::set<std::string> builtin = {"null", "string", "number", "boolean", "Record"};
  for (const auto& entry : commands::table::entries) {
    std::vector<std::string> names;
    out << "  " << entry.name << ": " << ts_reply(entry.reply, names) << ";\n";
    for (const auto& name : names) {
      if (builtin.contains(name) || records.contains(name)) continue;
      std::cerr << "make_command_types: the reply type of command `" << entry.name << "` (" << entry.reply
                << ") names `" << name << "`, which is neither a TypeScript type nor a record of "
                << records_path << "\n";
      return 1;
    }
  }
  out << "}\n\n"
      << "// Where each command runs: answered at once, on the event loop, or on the pool.\n"
      << "export interface CommandRuns {\n";
  for (const auto& entry : commands::table::entries)
    out << "  " << entry.name << ": \"" << command_table::runs_word(entry.runs) << "\";\n";
  out << "}\n";
  std::string text = out.str();
  std::filesystem::path target = argv[1];
  std::filesystem::create_directories(target.parent_path());
  if (std::filesystem::exists(target) && read_all(target) == text) return 0;
  std::ofstream(target, std::ios::binary) << text;
  return 0;
}

// The compact JSON forms of the line-log folds and of the behaviour record: objects with their
// members in declaration order, `Rec` as an array of 8 by position, hashes as exact 64-bit
// integers, a missing or non-finite cost as null.
#pragma once
#include <string>

#include "core/insights/json.h"
#include "core/insights/scan.h"

namespace insights::scan {

void write_json(std::string& out, const Activity& a);
void write_json(std::string& out, const Behaviour& b);
void write_json(std::string& out, const Rec& r);
void write_json(std::string& out, const ClaudeFold& f);
void write_json(std::string& out, const CodexFold& f);

bool read_json(json::element e, Activity& a);
bool read_json(json::element e, Behaviour& b);
bool read_json(json::element e, Rec& r);
bool read_json(json::element e, ClaudeFold& f);
bool read_json(json::element e, CodexFold& f);

}  // namespace insights::scan

namespace usage::codex::parse {
// The usage pipeline's own form of a log's parse (its binding in usage/codex/parse_json.h
// writes it), read back here without building a tree.
void write_json(std::string& out, const Parsed& p);
bool read_json(insights::json::element e, Parsed& p);
}  // namespace usage::codex::parse

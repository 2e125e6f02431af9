/*
 * Turns the line-log folds into compact JSON text and back. The writers append to a string by
 * hand, from the outer fold inwards: a fold writes its usage and its behaviour, and the behaviour
 * writes its activities. The readers mirror them over parsed simdjson elements, filling the
 * caller's object in place and returning false when a value does not fit, so after a false the
 * object may be half filled. Only matching key names and array positions tie a writer to its
 * reader, so the two must change together. The Codex parse gets its text from its record binding
 * but is read back here.
 */
#include "core/insights/scan_json.h"

#include "core/usage/codex/parse_json.h"

namespace insights::scan {

using json::element;

// The keys are fixed text that carries its own commas and colons. A new member needs its text
// here, its name in the reader's list and a case of its own there.
void write_json(std::string& o, const Activity& a) {
  o += "{\"ts\":";
  json::i64(o, a.ts);
  o += ",\"interrupts\":";
  json::u64(o, a.interrupts);
  o += ",\"tool_calls\":";
  json::u64(o, a.tool_calls);
  o += ",\"tool_errors\":";
  json::u64(o, a.tool_errors);
  o += ",\"edits\":";
  json::u64(o, a.edits);
  o += ",\"files\":";
  json::array(o, a.files, json::u64);
  o += '}';
}

void write_json(std::string& o, const Behaviour& b) {
  o += "{\"cwd\":";
  // An absent folder becomes null and an empty one an empty string, so the two stay distinct in
  // the text.
  if (b.cwd) json::str(o, *b.cwd);
  else o += "null";
  o += ",\"child\":";
  json::boolean(o, b.child);
  o += ",\"prompts\":";
  json::array(o, b.prompts, json::i64);
  o += ",\"last_ms\":";
  if (b.last_ms) json::i64(o, *b.last_ms);
  else o += "null";
  o += ",\"activity\":";
  // The lambda is needed because `write_json` is overloaded: its bare name cannot be passed to a
  // template, while the call inside picks the overload by the element's type.
  json::array(o, b.activity, [](std::string& out, const auto& v) { write_json(out, v); });
  o += '}';
}

// Positions stand in for names, which keeps each record short. A split, fast record of model 0 and
// session hash 42, with no cost or other hashes, has flags 1 + 4 = 5 and reads
// [1700000000000,0,[10,5,0,20,0,0],5,null,null,null,42]. Absent values still take their place as
// null, since leaving one out would shift all that follow.
void write_json(std::string& o, const Rec& r) {
  o += '[';
  json::i64(o, r.ts);
  o += ',';
  if (r.model) json::u64(o, *r.model);
  else o += "null";
  o += ',';
  json::array(o, r.tokens, json::u64);
  o += ',';
  json::u64(o, r.flags);
  o += ',';
  if (r.cost) json::f64(o, *r.cost);
  else o += "null";
  o += ',';
  if (r.message_hash) json::u64(o, *r.message_hash);
  else o += "null";
  o += ',';
  if (r.request_hash) json::u64(o, *r.request_hash);
  else o += "null";
  o += ',';
  json::u64(o, r.session_hash);
  o += ']';
}

void write_json(std::string& o, const ClaudeFold& f) {
  o += "{\"models\":";
  json::array(o, f.models, json::str);
  o += ",\"usage\":";
  json::array(o, f.usage, [](std::string& out, const auto& v) { write_json(out, v); });
  o += ",\"beh\":";
  write_json(o, f.beh);
  o += '}';
}

void write_json(std::string& o, const CodexFold& f) {
  o += "{\"parsed\":";
  usage::codex::parse::write_json(o, f.parsed);
  o += ",\"beh\":";
  write_json(o, f.beh);
  o += '}';
}

// The callback gets the position of a key in the name list, so the cases follow that list; the
// last name, "files", falls to the default.
bool read_json(element e, Activity& a) {
  return json::object(e, {"ts", "interrupts", "tool_calls", "tool_errors", "edits", "files"}, json::all(6),
                      [&](std::size_t i, element v) {
                        switch (i) {
                          case 0: return json::get(v, a.ts);
                          case 1: return json::get(v, a.interrupts);
                          case 2: return json::get(v, a.tool_calls);
                          case 3: return json::get(v, a.tool_errors);
                          case 4: return json::get(v, a.edits);
                          default:
                            return json::list(v, a.files, [](element x, std::uint64_t& h) { return json::get(x, h); });
                        }
                      });
}

// Bit i of the mask stands for name i, counted from the right: 0b10110 sets bits 1, 2 and 4.
// Inserting a name in the middle therefore means changing both the mask and the cases after it.
bool read_json(element e, Behaviour& b) {
  // "cwd" and "last_ms" are optional; "child", "prompts" and "activity" required.
  return json::object(e, {"cwd", "child", "prompts", "last_ms", "activity"}, 0b10110,
                      [&](std::size_t i, element v) {
                        switch (i) {
                          case 0: return json::get(v, b.cwd);
                          case 1: return json::get(v, b.child);
                          case 2:
                            return json::list(v, b.prompts, [](element x, std::int64_t& t) { return json::get(x, t); });
                          case 3: return json::get(v, b.last_ms);
                          default:
                            return json::list(v, b.activity, [](element x, Activity& a) { return read_json(x, a); });
                        }
                      });
}

bool read_json(element e, Rec& r) {
  simdjson::dom::array a;
  // In simdjson `get` yields an error code, so a true result means failure, and the size is looked
  // at only once `a` holds an array.
  if (e.get_array().get(a) || a.size() != 8) return false;
  std::size_t i = 0;
  for (element x : a) {
    bool ok = true;
    switch (i++) {
      case 0: ok = json::get(x, r.ts); break;
      case 1: ok = json::get(x, r.model); break;
      case 2: {
        simdjson::dom::array t;
        // The exact size keeps `k` within 0 to 5; a longer array would otherwise be written past
        // the end of `r.tokens`.
        if (x.get_array().get(t) || t.size() != 6) return false;
        std::size_t k = 0;
        for (element n : t)
          if (!json::get(n, r.tokens[k++])) return false;
        break;
      }
      case 3: ok = json::get(x, r.flags); break;
      case 4: ok = json::get_cost(x, r.cost); break;
      case 5: ok = json::get(x, r.message_hash); break;
      case 6: ok = json::get(x, r.request_hash); break;
      default: ok = json::get(x, r.session_hash); break;
    }
    if (!ok) return false;
  }
  return true;
}

bool read_json(element e, ClaudeFold& f) {
  return json::object(e, {"models", "usage", "beh"}, json::all(3), [&](std::size_t i, element v) {
    switch (i) {
      case 0: return json::list(v, f.models, [](element x, std::string& s) { return json::get(x, s); });
      case 1: return json::list(v, f.usage, [](element x, Rec& r) { return read_json(x, r); });
      default: return read_json(v, f.beh);
    }
  });
}

bool read_json(element e, CodexFold& f) {
  return json::object(e, {"parsed", "beh"}, json::all(2), [&](std::size_t i, element v) {
    return i == 0 ? usage::codex::parse::read_json(v, f.parsed) : read_json(v, f.beh);
  });
}

}  // namespace insights::scan

namespace usage::codex::parse {

using insights::json::element;
namespace json = insights::json;

// The record's one writer; only its reader here is a second, faster one.
void write_json(std::string& o, const Parsed& p) { o += jsonio::compact(jsonio::record::write(p)); }

namespace {
bool read_raw(element e, Raw& r) {
  return json::object(e, {"input", "cached", "creation", "output", "reasoning", "total"}, json::all(6),
                      [&](std::size_t i, element v) {
                        // The pointers stand in the order of the names above, so index 3,
                        // "output", lands in `r.output`. Reordering one list without the other
                        // would silently swap counts.
                        std::uint64_t* f[] = {&r.input, &r.cached, &r.creation, &r.output, &r.reasoning, &r.total};
                        return json::get(v, *f[i]);
                      });
}
bool read_event(element e, Event& ev) {
  // The mask 0b00111 requires the time, the model and the usage; "tier" and "guessed" may be
  // missing.
  return json::object(e, {"timestamp_ms", "model", "usage", "tier", "guessed"}, 0b00111,
                      [&](std::size_t i, element v) {
                        switch (i) {
                          case 0: return json::get(v, ev.timestamp_ms);
                          case 1: return json::get(v, ev.model);
                          case 2: return read_raw(v, ev.usage);
                          case 3: {
                            // The tier is read as an optional string so that null is accepted and
                            // clears it. The comma expressions assign first and then return true.
                            std::optional<std::string> t;
                            if (!json::get(v, t)) return false;
                            if (!t) return ev.tier.reset(), true;
                            if (*t == "Fast") return ev.tier = Tier::Fast, true;
                            if (*t == "Standard") return ev.tier = Tier::Standard, true;
                            // An unknown tier name fails the event instead of being taken for no
                            // tier.
                            return false;
                          }
                          default: return json::get(v, ev.guessed);
                        }
                      });
}
}  // namespace

bool read_json(element e, Parsed& p) {
  // Only "events" is required; a parse without "burst_start" is still accepted.
  return json::object(e, {"events", "burst_start"}, 0b01, [&](std::size_t i, element v) {
    return i == 0 ? json::list(v, p.events, [](element x, Event& ev) { return read_event(x, ev); })
                  : json::get(v, p.burst_start);
  });
}

}  // namespace usage::codex::parse

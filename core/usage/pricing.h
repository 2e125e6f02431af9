// The model price table: one JSON document compiled into the program, turned once per process
// into a table that maps a model name as the agents write it (dates, provider prefixes, region
// suffixes, dots for dashes) to one price entry.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/work/par_map.h"

namespace usage::pricing {

// The prices of one model in US dollars per token.
struct Pricing {
  double input = 0;
  double output = 0;
  double cache_write = 0;  // the document's cache_write, else 1.25 x input
  double cache_read = 0;   // the document's cache_read, else 0.1 x input
  bool cache_read_listed = false;
  std::optional<std::uint64_t> tier_size;  // tier prices apply above this context size
  std::optional<double> tier_input, tier_output, tier_cache_write, tier_cache_read;
  double fast = 1.0;  // multiplier of the fast speed
};

// The entry with cache reads at the input price, at the base and at the tier, when the catalogue
// gives no cache-read price (`cache_read_listed` false); the entry itself otherwise. Counts that
// come from outside an agent's own log (a Cursor usage event, a remote machine's usage totals)
// are priced with it, as the Codex usage items price theirs.
Pricing cache_reads_at_input_unless_listed(Pricing p);

// The fast multipliers of the document.
struct FastMultipliers {
  std::unordered_map<std::string, double> exact;
  std::vector<std::pair<std::string, double>> normalized_prefix;

  // The multiplier of a catalogue name; 1.0 when none applies.
  double multiplier_for(std::string_view name) const;
};

class PricingMap {
 public:
  // Builds the table from the document; the error is the JSON reader's. `refuse_repeats` false
  // leaves the check for a field repeated in a record out (for the compiled-in document, which
  // a test checks with it).
  static std::expected<PricingMap, std::string> from_json(std::string_view document, bool refuse_repeats = true);

  // The entry for a model name: exact name, alias, normalized exact-only name, name without a
  // release date, then the longest open catalogue name contained in it (or containing it).
  std::optional<Pricing> find(std::string_view model) const;
  // Whether the model name is a catalogue name of the table itself.
  bool lists(std::string_view model) const { return by_name_.contains(std::string(model)); }

  std::size_t size() const { return by_name_.size(); }

 private:
  struct Open {
    std::string name;
    std::string normalized;
    Pricing pricing;
  };
  std::unordered_map<std::string, Pricing> by_name_;
  std::unordered_set<std::string> exact_only_;
  std::unordered_map<std::string, std::optional<std::string>> normalized_;  // nullopt: ambiguous
  std::vector<Open> open_;
};

// The process-wide table built from the compiled-in document on first use.
const PricingMap& embedded();
// Building the table takes a few milliseconds: a report starts it on a worker beside it while it
// walks the folders. The handle (empty when the table is built already) waits for the table.
work::Beside build_embedded_beside();
// The compiled-in document itself.
std::string_view embedded_document();

// The name with every '.' and '@' replaced by '-'.
std::string normalized(std::string_view name);
// Whether `key` occurs in `haystack` as a whole model key (not followed by a version).
bool contains_key(std::string_view haystack, std::string_view key);
// The name without a trailing "-YYYY-MM-DD" or "-YYYYMMDD"; the name itself otherwise.
std::string_view without_date_suffix(std::string_view name);

}  // namespace usage::pricing

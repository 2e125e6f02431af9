#include "core/insights/usage_report.h"

#include <filesystem>
#include <memory>

#include "core/insights/cache.h"
#include "core/paths.h"
#include "core/usage/listing.h"
#include "core/work/par_map.h"
#include "core/usage/paths.h"

namespace insights {

std::expected<usage::report::Report, usage::Error> usage_report(usage::Options options) {
  if (!options.since) return usage::make_report(options);
  // The listings are read first, alone: before the workers start and the store reads its
  // index beside, whose changes to the process's memory would hold up the read's.
  const std::filesystem::path dir = paths::data_dir() / cache::DIR_NAME;
  auto listings = usage::listing::Cache::read(dir / usage::listing::FILE_NAME);
  work::start_workers();  // beside what follows
  auto store = std::make_unique<cache::Store>(dir);
  options.listings = listings.get();
  auto report = usage::make_report(options, [&](const usage::paths::Transcript& t) { return store->probe(t); });
  store->save_index();
  if (auto bytes = listings->changed()) store->write_file(usage::listing::FILE_NAME, *bytes);
  // Both hold thousands of paths: they are freed beside the caller's output.
  work::release_beside(std::move(listings));
  work::release_beside(std::move(store));
  return report;
}

}  // namespace insights

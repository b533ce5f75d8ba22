#pragma once
// The per-path tables of a sync cycle's sides: one vector of (path, record) pairs sorted by path
// in byte order, searched by halving. A side is built once (the walk, the listing) and then only
// read, so a table costs its records and nothing per node; lookups take a string_view.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/flat_map.hpp>

namespace qv::core::sync {

template <class T>
using PathTable = boost::container::flat_map<std::string, T, std::less<>, std::vector<std::pair<std::string, T>>>;

// The table of `rows` in any order. Of rows under the same path the last one given stays, as
// if each had been put in with insert_or_assign in turn.
template <class T>
PathTable<T> sorted_path_table(std::vector<std::pair<std::string, T>> rows) {
  // Walks and listings arrive (nearly) sorted: the check is one pass, the sort mostly skipped.
  const auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_path)) std::stable_sort(rows.begin(), rows.end(), by_path);
  // Keep the last of each run of equal paths.
  auto out = rows.begin();
  for (auto it = rows.begin(); it != rows.end();) {
    auto last = it;
    while (std::next(last) != rows.end() && std::next(last)->first == it->first) ++last;
    if (out != last) *out = std::move(*last);
    ++out;
    it = std::next(last);
  }
  rows.erase(out, rows.end());
  PathTable<T> table;
  table.adopt_sequence(boost::container::ordered_unique_range, std::move(rows));
  return table;
}

}  // namespace qv::core::sync

// The header-only record benchmark, run by the benchmark executable's main beside the
// inflate benchmarks.
#pragma once

#include <cstdio>
#include <map>
#include <string>

void register_header_only_benchmarks();
// Prints decode_with's rate as a multiple of decode_record's, from the items/s of runs.
void print_header_only_ratio(const std::map<std::string, double>& items_per_second);

#!/usr/bin/env bash
# Checks the #include lines against the layers of audio/layers.txt, the table
# the CMake libraries are linked from:
#   - every folder of audio/ has a line there, and a line names only folders
#     below it;
#   - a file under audio/F/ includes "audio/G/..." only where G is F or a
#     folder that F's line names, and F's line names no folder that F never
#     includes (the links stay exactly what the folder uses);
#   - only tests, benches, fuzz targets (x_test.cpp, x_bench.cpp, x_fuzz.cpp,
#     x_fuzz_seeds.cpp) and test headers (test_x.h) include the harness under
#     tests/; every other quoted include under audio/ names a folder of audio/;
#   - nothing under mcp/ includes audio/: lumeno-mcp is a program of its own.
# Prints one line per violation and exits 1 when there is any:
#   scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
table=audio/layers.txt
folders=$(find audio -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | tr '\n' ' ')
mapfile -t files < <(find audio mcp -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

awk -v table="$table" -v folders="$folders" '
function fail(message) {
  print "check-layers: " message > "/dev/stderr"
  failed = 1
}
function usable(folder,    u) {
  u = uses[folder]
  return u == "" ? "nothing" : u
}
FNR == NR {
  if ($0 !~ /^[a-z_]+:/) next
  colon = index($0, ":")
  folder = substr($0, 1, colon - 1)
  if (folder in rank) fail(table ":" FNR ": " folder " has a second line")
  rank[folder] = ++lines
  uses[folder] = substr($0, colon + 1)
  gsub(/^[ \t]+|[ \t]+$/, "", uses[folder])
  gsub(/[ \t]+/, " ", uses[folder])
  lineOf[folder] = FNR
  next
}
FNR == 1 {
  n = split(FILENAME, part, "/")
  top = part[1]
  folder = part[2]
  base = part[n]
  harness = base ~ /_(test|bench|fuzz|fuzz_seeds)\.cpp$/ || base ~ /^test_.*\.h$/
  checked++
}
/^[ \t]*#[ \t]*include[ \t]*["<]/ {
  text = $0
  sub(/^[ \t]*#[ \t]*include[ \t]*/, "", text)
  quoted = substr(text, 1, 1) == "\""
  path = substr(text, 2)
  path = substr(path, 1, index(path, quoted ? "\"" : ">") - 1)
  split(path, step, "/")
  where = FILENAME ":" FNR ": #include " substr(text, 1, length(path) + 2)
  if (top == "mcp") {
    if (step[1] == "audio") fail(where ": mcp/ may not include audio/ (lumeno-mcp is a program of its own)")
    next
  }
  if (step[1] == "audio") {
    other = step[2]
    if (other == folder) next
    if (!(other in rank)) {
      fail(where ": audio/" other " is no folder of " table)
      next
    }
    if ((" " uses[folder] " ") !~ (" " other " ")) {
      fail(where ": " folder " may not use " other " (" table ": " folder " uses " usable(folder) ")")
      next
    }
    used[folder " " other] = 1
  } else if (step[1] == "tests") {
    if (!harness) fail(where ": only tests, benches, fuzz targets and test_*.h use the harness under tests/")
  } else if (quoted) {
    fail(where ": includes under audio/ name their folder (\"audio/FOLDER/file.h\")")
  }
}
END {
  n = split(folders, dir, " ")
  for (i = 1; i <= n; i++) {
    if (!(dir[i] in rank)) fail(table ": audio/" dir[i] " has no line")
    present[dir[i]] = 1
  }
  for (folder in rank) {
    if (!(folder in present)) fail(table ":" lineOf[folder] ": there is no folder audio/" folder)
    m = split(uses[folder], list, " ")
    for (i = 1; i <= m; i++) {
      if (!(list[i] in rank)) fail(table ":" lineOf[folder] ": " folder " uses " list[i] ", which has no line")
      else if (rank[list[i]] <= rank[folder]) fail(table ":" lineOf[folder] ": " folder " uses " list[i] ", which is not below it")
      else if (!((folder " " list[i]) in used)) fail(table ":" lineOf[folder] ": " folder " uses " list[i] " but includes nothing of it")
    }
  }
  if (failed) {
    print "check-layers: failed; " table " says which folders each folder may use" > "/dev/stderr"
    exit 1
  }
  printf "check-layers: %d files of audio/ and mcp/ keep to the %d folders of %s\n", checked, lines, table
}
' "$table" "${files[@]}"

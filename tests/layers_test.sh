#!/usr/bin/env bash
# The folders are layers, each using only those before it:
#   sdk, model, node, engine, pipeline, link.
# A source of one layer (or its tests in tests/<layer>) that includes a header of a
# later layer fails this test, naming the line.
set -u
cd "$1" || exit 2
layers=(sdk model node engine pipeline link)
status=0
for i in "${!layers[@]}"; do
  later=("${layers[@]:i+1}")
  [ ${#later[@]} -eq 0 ] && continue
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($(IFS='|'; echo "${later[*]}"))/"
  for dir in "${layers[i]}" "tests/${layers[i]}"; do
    [ -d "$dir" ] || continue
    if hits=$(grep -rnE --include='*.h' --include='*.cpp' "$pattern" "$dir"); then
      echo "${layers[i]} includes a later layer:"
      echo "$hits"
      status=1
    fi
  done
done
exit $status

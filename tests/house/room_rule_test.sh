#!/usr/bin/env bash
# scripts/check-rooms catches an arrow added by hand. A copy of src/ and tools/ passes as it
# stands; the same copy with one forbidden include added, or with a folder the rule does not
# know, must fail and name the file and line. Usage: room_rule_test.sh PROJECT_ROOT
set -uo pipefail
project=${1:?project root}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp -r "$project/src" "$project/tools" "$work/tree/"
}
verdict() {  # verdict NAME OK
  if [ "$2" = yes ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

fresh_copy
if "$project/scripts/check-rooms" "$work/tree" >/dev/null 2>"$work/err"; then
  verdict "the house as it stands passes" yes
else
  cat "$work/err"
  verdict "the house as it stands passes" no
fi

# file that gets the line | the include added | why it is forbidden
cases=(
  "src/updater/scheduler.cpp|agent/platform_api.hpp|the helper built from an agent file"
  "src/updater/update_paths.cpp|node_state/settings.hpp|the helper reading the agent's settings"
  "src/agent/agent.cpp|server_config_web/page_view.hpp|the agent using the dashboard"
  "src/vault/local_vault.cpp|agent/platform_api.hpp|the vault knowing the platform"
  "src/vault/sealed_index.hpp|node_state/journal.hpp|the vault writing the journal"
  "src/node_state/journal.cpp|owner_insight/history_store.hpp|an arrow back up"
  "src/storage/storage_root.cpp|machine/snapshot.hpp|storage using the machine room above it"
  "src/owner_insight/owner_alerts.cpp|agent/agent.hpp|owner insight using the agent"
  "src/notifications/notification_dispatcher.cpp|agent/agent.hpp|the notifications using the agent"
  "src/support/text.cpp|vault/local_vault.hpp|support knowing the vault"
  "src/runtime_paths.cpp|support/text.hpp|the top-level paths using support"
  "tools/platform_sim/platform_model.cpp|agent/agent.hpp|the simulator built from the node"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file include why <<<"$entry"
  fresh_copy
  if [ ! -f "$work/tree/$file" ]; then
    verdict "$why: $file exists" no
    continue
  fi
  printf '#include "%s"\n' "$include" >>"$work/tree/$file"
  line=$(wc -l <"$work/tree/$file")
  if "$project/scripts/check-rooms" "$work/tree" >/dev/null 2>"$work/err"; then
    verdict "$why ($file including $include) is refused" no
  elif grep -qF "$file:$line:" "$work/err" && grep -qF "\"$include\"" "$work/err"; then
    verdict "$why" yes
  else
    cat "$work/err"
    verdict "$why: the refusal names $file:$line and $include" no
  fi
done

# A room the table does not know is refused rather than let through.
fresh_copy
mkdir -p "$work/tree/src/newroom"
printf '#include "support/text.hpp"\n' >"$work/tree/src/newroom/unit.cpp"
if "$project/scripts/check-rooms" "$work/tree" >/dev/null 2>"$work/err"; then
  verdict "a folder missing from the table is refused" no
else
  grep -q 'newroom' "$work/err"; [ $? -eq 0 ] && verdict "unknown room" yes || verdict "unknown room named" no
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

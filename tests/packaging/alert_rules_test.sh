#!/usr/bin/env bash
# The example alerting rules: promtool checks them and runs their unit tests.
# Usage: alert_rules_test.sh SOURCE_DIR. Exit status 77 (skipped) without promtool.
set -euo pipefail
promtool=$(command -v promtool || true)
if [ -z "$promtool" ]; then
  echo "promtool is not installed (Debian package prometheus)" >&2
  exit 77
fi
cd "$1/packaging/prometheus"
"$promtool" check rules reachmeter-alerts.yml
"$promtool" test rules reachmeter-alerts.test.yml

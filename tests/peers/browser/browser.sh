#!/bin/sh
# The user's browser as xdg-open sees it: set BROWSER to this script and
# OMBIX_TEST_BROWSER_CONTROL to the driver's control port, and every address
# handed to xdg-open goes to the driver, which opens it in Chromium and acts
# as its plan says (POST /plan). Returns once the driver has taken the
# address, as a browser does, not when the visit ends.
set -eu
if [ "$#" -ne 1 ]; then
  echo "usage: browser.sh ADDRESS" >&2
  exit 2
fi
port=${OMBIX_TEST_BROWSER_CONTROL:?"OMBIX_TEST_BROWSER_CONTROL names the browser driver's control port"}
exec node -e '
const [port, url] = process.argv.slice(1);
fetch(`http://127.0.0.1:${port}/open`, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({ url, wait: false }),
}).then(async (res) => {
  if (!res.ok) {
    process.stderr.write(`browser.sh: the driver answered ${res.status}: ${await res.text()}\n`);
    process.exit(1);
  }
}, (err) => {
  process.stderr.write(`browser.sh: ${err.message}\n`);
  process.exit(1);
});
' "$port" "$1"

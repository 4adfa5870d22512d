# Sourced first by the whole-product tests. They need root for namespaces; outside CI
# they skip without it, while CI runs as root, so there a skip is a failure.
if [ "$(id -u)" -ne 0 ]; then
  [ -n "${CI:-}" ] && { echo "CI runs as root"; exit 1; }
  echo "needs root"
  exit 77
fi

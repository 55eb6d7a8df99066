#!/usr/bin/env bash
# Checks that a shared libfixgw exports its public interface and nothing of
# the engine: every defined dynamic symbol must be one of the names below
# (the FIX_EXPORT declarations of include/fix/), and the gateway's entry
# points must be there.
#   scripts/check_exports.sh path/to/libfixgw.so
set -euo pipefail
lib="${1:?usage: check_exports.sh path/to/libfixgw.so}"

# The public interface, as demangled names (a new FIX_EXPORT declaration
# is added here in the same change).
allowed='^(fix::(NewFIXGateway|supervisionFromEnvironment'
allowed+='|setLogSink|setLogFd|flushLog|setLogSync|logSyncRequested|logText|logLine'
allowed+='|formatRFC3339Nano|to_json|sessionInfoToJSON|statusToJSON'
allowed+='|messageKindOf|messageKindName|disconnectCauseName'
allowed+='|detail::(LogRecord::|pauseLogWriter|setLogQueueLimit|logStats))'
allowed+='|(typeinfo|typeinfo name|vtable) for fix::(FIXGateway|LogSink|SequenceStore))'

symbols="$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-f]+ [A-Za-z] //')"
unexpected="$(grep -Ev "$allowed" <<<"$symbols" || true)"
if [[ -n "$unexpected" ]]; then
  echo "check_exports: $lib exports more than the public interface:"
  sed 's/^/  /' <<<"$unexpected"
  exit 1
fi
for needed in 'fix::NewFIXGateway()' 'vtable for fix::FIXGateway' 'fix::logLine('; do
  if ! grep -qF "$needed" <<<"$symbols"; then
    echo "check_exports: $lib does not export $needed"
    exit 1
  fi
done
echo "check_exports: $(wc -l <<<"$symbols") symbols, all of the public interface"

#pragma once
// The program's logging set-up.

namespace qv::core {

// Installs the process-wide logger, once, before anything else runs:
//   filter   from QV_LOG (unset or not UTF-8: "warn,quorvane_core=info,quorvane_lib=info";
//            empty: nothing is written; any malformed directive: the default, silently);
//   colours  on unless NO_COLOR holds a non-empty value (whatever standard error is);
//   writer   standard error, every record redacted and written whole.
// A logger installed earlier stays. Never fails, reports nothing.
void init_logging();

}  // namespace qv::core

// The benchmark switch VESK_BENCH.
//
// When it is on, the module honours the caller's `ntype` / `label` arguments of
// add_node, retrieve and query, and says so with one line on standard error at import.
// The variable is read afresh at every use. It is on when it is set, its value is valid
// UTF-8, the value is not empty once Unicode white space is trimmed from both ends, and
// the trimmed value is none of "0", "no", "off", "false" compared without regard to
// ASCII case. Otherwise (unset included) it is off.
#pragma once

namespace vesk::py {

// The switch's current state. Reads the process environment: call it with the
// interpreter lock held, which is what serialises it against os.environ updates.
bool bench_enabled();

}  // namespace vesk::py

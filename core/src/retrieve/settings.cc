#include "vesk/retrieve/settings.h"

#include "retrieve/text_format.h"

namespace vesk {

// Evaluates summary_cap_chars once up front, discarding its value.
void read_process_settings() { (void)summary_cap_chars(); }

}  // namespace vesk

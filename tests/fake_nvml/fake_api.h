#pragma once
// The control interface of the stand-in GPU library, exported beside the library's own
// functions. Tests reach it with dlsym through fake_nvml/control.hpp.
extern "C" {
// Clears every device, failure, event, trigger and counter (the count of started handles stays).
void fake_nvml_reset(void);
// Applies one key=value setting (the script grammar); returns 0, or -1 for an unknown key.
int fake_nvml_set(const char* key, const char* value);
// Applies a whole script text (key=value lines, '#' comments); returns the number of bad lines.
int fake_nvml_apply_script(const char* text);
// Calls made to a library function since the last reset.
unsigned long long fake_nvml_calls(const char* function);
// Threads that a block holds in a library function now.
unsigned long long fake_nvml_held(const char* function);
unsigned long long fake_nvml_init_total(void);
unsigned long long fake_nvml_inits_with_stop_signals_open(void);
unsigned long long fake_nvml_shutdown_total(void);
// Started handles not yet shut down.
long long fake_nvml_live_handles(void);
// Event sets created and not yet freed.
long long fake_nvml_open_event_sets(void);
// Appends an event of device `gpu` to the event log.
void fake_nvml_raise_event(unsigned int gpu, unsigned long long type, unsigned long long data);
// Raises that event once, during the next call of `function`.
void fake_nvml_raise_event_on_call(const char* function, unsigned int gpu, unsigned long long type,
                                   unsigned long long data);
}

# The relay's whole client-packet path, without sockets.
kestrune_add_fuzzer(fuzz_relay_core SOURCES relay_core_fuzz.cpp LIBS kestrune_relay)
# The metrics endpoint's reading of a request head, and label value escaping.
kestrune_add_fuzzer(fuzz_relay_metrics_request SOURCES relay_metrics_request_fuzz.cpp LIBS kestrune_relay)

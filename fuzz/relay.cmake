# The relay's whole client-packet path, without sockets.
kestrune_add_fuzzer(fuzz_relay_core SOURCES relay_core_fuzz.cpp LIBS kestrune_relay)

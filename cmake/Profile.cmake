# Deployment profile: the operator's data that the code must not hard-wire elsewhere.
# Defaults are safe for a development machine: loopback relays, names under the reserved
# .example domain. An operator overrides them at configure time (-DKESTRUNE_RELAY_A=...).
set(KESTRUNE_RELAY_A "127.0.0.1:443" CACHE STRING "Default relay A endpoint")
set(KESTRUNE_RELAY_B "127.0.0.1:4433" CACHE STRING "Default relay B endpoint")
set(KESTRUNE_RELAYS_TXT "relays.kestrune.example" CACHE STRING "TXT record with nodes= and key=")
set(KESTRUNE_GAMES_TXT "games.kestrune.example" CACHE STRING "TXT record with games=")
set(KESTRUNE_RELAY_A_NAME "Kestrune s01" CACHE STRING "Display name of relay A")
set(KESTRUNE_RELAY_B_NAME "Kestrune s02" CACHE STRING "Display name of relay B")
set(KESTRUNE_RELAY_A_SITE "São Paulo" CACHE STRING "Hosting site of relay A")
set(KESTRUNE_RELAY_B_SITE "Rio de Janeiro" CACHE STRING "Hosting site of relay B")
set(KESTRUNE_LOOKING_GLASS_HOST "lg.ix.kestrune.example" CACHE STRING "Exchange looking-glass host")
set(KESTRUNE_LOG_ENV "KESTRUNE_LOG" CACHE STRING "Environment variable holding the log filter")

configure_file(${PROJECT_SOURCE_DIR}/base/profile.h.in ${PROJECT_BINARY_DIR}/generated/base/profile.h @ONLY)

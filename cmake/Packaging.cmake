# Debian packages through CPack: `cpack --config <build>/CPackConfig.cmake` (scripts/package.sh)
# writes kestrune_<version>_<arch>.deb and kestrune-relay_<version>_<arch>.deb from the built
# programs. Packaging never builds: the test packs the tree it runs in, as it is.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "The Kestrune developers")
set(CPACK_PACKAGE_CONTACT "Kestrune developers <packages@kestrune.example>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL player relay)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrune)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PLAYER_PACKAGE_NAME kestrune)
# Programs the daemon and the desktop run, and the window script's GTK and WebKitGTK bindings;
# the libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PLAYER_PACKAGE_DEPENDS
    "iproute2, iptables, procps, iputils-ping, traceroute, pkexec, xdg-utils, python3, python3-gi, gir1.2-gtk-3.0, gir1.2-webkit2-4.1")
# The tray icon; without either the window still works.
set(CPACK_DEBIAN_PLAYER_PACKAGE_RECOMMENDS "gir1.2-ayatanaappindicator3-0.1 | gir1.2-xapp-1.0")
# resolvectl, for the DNS switch.
set(CPACK_DEBIAN_PLAYER_PACKAGE_SUGGESTS "systemd-resolved")
set(CPACK_DEBIAN_PLAYER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/kestrune/prerm ${PROJECT_SOURCE_DIR}/packaging/deb/kestrune/postrm)
set(CPACK_COMPONENT_PLAYER_DESCRIPTION "lower, steadier ping for online games
Kestrune detects running games and carries their UDP traffic through an
authenticated tunnel to two relays at once, measures both routes, sends on
the better one or on both, and adds parity so that a packet lost on one route
does not reach the game as a loss.

This package holds the desktop program (menu entry Kestrune), the system
daemon that owns the tunnel with its service and polkit action, the DNS
forwarder, the command-line tunnel client, and the kestrune command that
shows the tunnel's status and checks what the machine needs.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME kestrune-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/kestrune-relay/prerm ${PROJECT_SOURCE_DIR}/packaging/deb/kestrune-relay/postrm
    ${PROJECT_SOURCE_DIR}/packaging/deb/kestrune-relay/conffiles)
set(CPACK_COMPONENT_RELAY_DESCRIPTION "relay server of the Kestrune game tunnel
The hosted end of the Kestrune tunnel: it terminates the players' tunnel
sessions on UDP, forwards the carried datagrams to the game servers and
returns their answers over every route of the session. Two relays that hold
the same key form a pair.

The service is not started at installation: set the peer in
/etc/default/kestrune-relay, then enable kestrune-relay.service.")

include(CPack)

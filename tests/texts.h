// Kernel counters texts the end-to-end tests put in place of /proc/net/netstat.
#pragma once

#include <string>

// Two texts a run apart: a counter leaves, one arrives, one falls, two tie,
// and two cross the 64-bit limits.
inline const std::string kBefore = "TcpExt: SyncookiesSent ListenDrops TCPTimeouts Gone Wrap Sink\n"
                                   "TcpExt: 0 10 5 7 9223372036854775807 0\n"
                                   "IpExt: InOctets OutOctets InBcastPkts\n"
                                   "IpExt: 1000 2000 4\n";
inline const std::string kAfter =
    "TcpExt: SyncookiesSent ListenDrops TCPTimeouts Wrap Sink Fresh Idle\n"
    "TcpExt: 0 12 25 -9223372036854775808 -9223372036854775808 4 0\n"
    "IpExt: InOctets OutOctets InBcastPkts InNoECTPkts\n"
    "IpExt: 1500 1990 6 0\n";
// What a run prints on kAfter when netstat.old holds kBefore.
inline const std::string kReport = "Changes:\n"
                                   "IP:InOctets 500\n"
                                   "TCP:TCPTimeouts 20\n"
                                   "TCP:Fresh 4\n"
                                   "IP:InBcastPkts 2\n"
                                   "TCP:ListenDrops 2\n"
                                   "TCP:Wrap 1\n"
                                   "IP:OutOctets -10\n"
                                   "TCP:Sink -9223372036854775808\n";
inline const std::string kFirstRun = "old not found, try next\n";

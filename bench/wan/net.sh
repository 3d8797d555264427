# The three namespaces of the wide-area benchmark and the two shaped links
# between them, for sourcing by run.sh and linkem-check.sh:
#
#   client 10.77.1.2 --link "client"-- 10.77.1.1 cloud 10.77.2.1 --link "box"-- 10.77.2.2 box
#
# The cloud namespace forwards between its two links, so the client reaches
# the box (a data channel, the plain TCP anchor) across both. Each link is a
# linkem process joining a TUN device on either side; its shaping changes at
# run time through the control FIFO (shape, cut, restore below).
# Needs root, LINKEM (the linkem program) and WORK (a folder for the FIFOs);
# net_down undoes everything and may be called any number of times.

NET_ID=${NET_ID:-tw$$}
NS_CLIENT=$NET_ID-client
NS_CLOUD=$NET_ID-cloud
NS_BOX=$NET_ID-box
CLIENT_IP=10.77.1.2
CLOUD_IP=10.77.1.1     # every cloud service listens here; the box reaches it through the cloud's routing
CLOUD_BOX_IP=10.77.2.1
BOX_IP=10.77.2.2
declare -A LINKEM_PID=()

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# net_link <name> <ns-a> <tun-a> <ip-a> <ns-b> <tun-b> <ip-b>: a point-to-point
# link by linkem, unshaped until shape() says otherwise.
net_link() {
  local name=$1 nsa=$2 tuna=$3 ipa=$4 nsb=$5 tunb=$6 ipb=$7
  in_ns "$nsa" ip tuntap add dev "$tuna" mode tun
  in_ns "$nsb" ip tuntap add dev "$tunb" mode tun
  mkfifo "$WORK/linkem-$name.ctl"
  "$LINKEM" --control "$WORK/linkem-$name.ctl" "$nsa:$tuna" "$nsb:$tunb" 2>> "$WORK/linkem-$name.log" &
  LINKEM_PID[$name]=$!
  in_ns "$nsa" ip addr add "$ipa" peer "$ipb" dev "$tuna"
  in_ns "$nsb" ip addr add "$ipb" peer "$ipa" dev "$tunb"
  in_ns "$nsa" ip link set "$tuna" up
  in_ns "$nsb" ip link set "$tunb" up
}

net_up() {
  for ns in "$NS_CLIENT" "$NS_CLOUD" "$NS_BOX"; do
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
  done
  net_link client "$NS_CLIENT" wan0 "$CLIENT_IP" "$NS_CLOUD" wan-client "$CLOUD_IP"
  net_link box "$NS_CLOUD" wan-box "$CLOUD_BOX_IP" "$NS_BOX" wan0 "$BOX_IP"
  in_ns "$NS_CLIENT" ip route add default dev wan0
  in_ns "$NS_BOX" ip route add default dev wan0
  in_ns "$NS_CLOUD" sysctl -qw net.ipv4.ip_forward=1
}

net_down() {
  local name
  for name in "${!LINKEM_PID[@]}"; do kill -TERM "${LINKEM_PID[$name]}" 2>/dev/null || true; done
  for name in "${!LINKEM_PID[@]}"; do wait "${LINKEM_PID[$name]}" 2>/dev/null || true; done
  LINKEM_PID=()
  # Whatever still runs in a namespace goes with it: asked first, then forced.
  local ns pids sig
  for sig in TERM KILL; do
    for ns in "$NS_CLIENT" "$NS_CLOUD" "$NS_BOX"; do
      [ -e "/var/run/netns/$ns" ] || continue
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$pids" ] || kill -"$sig" $pids 2>/dev/null || true
    done
    [ "$sig" = KILL ] || sleep 1
  done
  for ns in "$NS_CLIENT" "$NS_CLOUD" "$NS_BOX"; do
    [ -e "/var/run/netns/$ns" ] && ip netns delete "$ns" 2>/dev/null || true
  done
}

# shape <link> <a-to-b settings> <b-to-a settings>: linkem's settings for each
# way (client link: a is the client; box link: a is the cloud).
shape() { printf 'ab %s\nba %s\n' "$2" "$3" > "$WORK/linkem-$1.ctl"; }
cut_link() { echo cut > "$WORK/linkem-$1.ctl"; }
restore_link() { echo restore > "$WORK/linkem-$1.ctl"; }
link_stats() { echo stats > "$WORK/linkem-$1.ctl"; }

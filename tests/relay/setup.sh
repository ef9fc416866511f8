#!/bin/bash
# Turns fresh mount, PID, network, UTS and IPC namespaces (made by unshare)
# into a simulated relay server, then stays on as the namespace's init.
#
# Nothing here may change the machine: /etc, /usr and /var become overlays
# whose upper layers live on a tmpfs of this namespace; /run, /tmp and /root
# are tmpfs; kernel settings are read-only; the network is a loopback of our
# own. Everything is gone when the namespace's last process ends.
#
# Usage: setup.sh LAYERS_DIR RELAY_DIR ROOT_PASSWORD_HASH
# Prints "ready <pid>" (this process as the machine sees it) when done.
set -euo pipefail
layers=$1
relay_dir=$2
root_hash=$3
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# /proc is still the machine's here, so /proc/self names our outside PID,
# which the test needs to enter these namespaces.
read -r host_pid _ </proc/self/stat

mount -t tmpfs -o mode=0755 velmora-relay "$layers"
for d in etc usr var; do
  mkdir -p "$layers/$d.upper" "$layers/$d.work"
  mount -t overlay "velmora-relay-$d" \
    -o "lowerdir=/$d,upperdir=$layers/$d.upper,workdir=$layers/$d.work" "/$d"
done

mount -t proc proc /proc
# Kernel settings and sysfs are shared with the machine: read-only in here.
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount -o remount,bind,ro /sys

# The relay scripts may live under /tmp or /root (a checkout in root's home),
# both replaced below: everything a test runs in here is copied first.
lib=/usr/lib/velmora-relay
mkdir -p "$lib/real" "$lib/behaviour"
install -m 0755 "$relay_dir/stub.sh" "$lib/stub"
install -m 0755 "$relay_dir/install-stub.sh" "$lib/install-stub"
# Node services that really run (see node_services.sh) and the Xray they
# run, which the fake installer puts at /usr/local/bin/xray.
install -m 0755 "$relay_dir/fake_xray.sh" "$lib/fake-xray"
install -m 0755 "$relay_dir/fake_xray.py" "$lib/fake-xray.py"
install -m 0644 "$relay_dir/node_services.sh" "$lib/behaviour/systemctl"
# For the TLS-WS tests: v2ray as Xray, and a SOCKS5 exit.
install -m 0755 "$relay_dir/v2ray_as_xray.sh" "$lib/v2ray-as-xray"
install -m 0755 "$relay_dir/socks5_exit.py" "$lib/socks5-exit.py"

mount -t tmpfs -o mode=0755 velmora-relay-run /run
mkdir -p /run/sshd /run/lock /run/velmora-relay/calls /run/velmora-relay/www
mount -t tmpfs -o mode=1777 velmora-relay-tmp /tmp
# A fresh root home: the machine's own /root stays out of reach.
mount -t tmpfs -o mode=0700 velmora-relay-root /root
for f in bashrc profile; do
  if [[ -f /usr/share/base-files/dot.$f ]]; then
    cp "/usr/share/base-files/dot.$f" "/root/.$f"
  elif [[ -f /etc/skel/.$f ]]; then
    cp "/etc/skel/.$f" "/root/.$f"
  fi
done

ip link set lo up
hostname relay-sim
echo relay-sim >/etc/hostname
printf '127.0.1.1\trelay-sim\n' >>/etc/hosts

# Host keys of its own, and root's password known to the test.
rm -f /etc/ssh/ssh_host_*
ssh-keygen -q -t ed25519 -N '' -C root@relay-sim -f /etc/ssh/ssh_host_ed25519_key
usermod -p "$root_hash" root

# Commands that would change the machine become recording stubs. sysctl
# keeps its real binary for read-only queries.
cp "$(type -P sysctl)" "$lib/real/sysctl"
"$lib/install-stub" systemctl service apt apt-get yum dnf sysctl timedatectl \
  reboot shutdown poweroff halt modprobe
for name in iptables ip6tables iptables-restore nft ntpdate hwclock hostnamectl; do
  if type -P "$name" >/dev/null; then "$lib/install-stub" "$name"; fi
done
# No firewall front-end unless a test installs one, whatever this machine has.
"$lib/install-stub" --remove ufw firewall-cmd

echo "ready $host_pid"
exec >/dev/null 2>&1 </dev/null
cd /
# As init of the PID namespace: adopt and reap orphans until killed.
trap 'exit 0' TERM
while :; do
  sleep 3600 &
  wait $! || true
done

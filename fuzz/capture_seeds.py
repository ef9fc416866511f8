#!/usr/bin/env python3
"""Captures the seed inputs of the fuzz targets that read what relay servers
and outside services send back, from the real tools, as they print them:

  used_ports          the port commands of provisioning/ports.cpp (ss and
                      netstat, through their pipelines, and raw), with
                      listening sockets of sshd, xray, a resolver and cupsd
  xray_stats          the statistics scripts of traffic/traffic_scripts.cpp,
                      run by bash with ss; Xray and systemctl stand in as
                      small scripts that answer as they do
  certificate_report  the certificate script of
                      provisioning/certificate_scripts.cpp, run by bash with
                      Debian's certbot against pebble (a real ACME server),
                      and openssl's "-enddate" of certificates with chosen
                      expiries
  ip_replies          the summary script of remote/server_init_scripts.hpp
                      with the public IP from a local HTTP server that
                      answers as api.ipify.org and ifconfig.me do, and the
                      JSON answers of ip-api.com, ipinfo.io and ipapi.co as
                      they print them (these services cannot be reached
                      from here, so their answers are written out below)
  known_hosts         ssh-keyscan (plain and hashed) against sshd with
                      fresh host keys, and ssh-keygen -H

Everything that listens or binds runs in a network and mount namespace of
its own (unshare), on its own loopback, and ends with it. Run as root:

  python3 fuzz/capture_seeds.py [target...]

The scripts are taken from the sources as they are, placeholders filled in
the way render_script() fills them. Writes fuzz/corpus/<target>/seed-*;
other inputs there are left alone. Needs ss, netstat, openssl, ssh-keygen,
ssh-keyscan, sshd, certbot, pebble, pebble-challtestsrv, curl and
python3-cryptography.
"""
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SRC = os.path.join(ROOT, "src")


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)
    print("%-20s seed-%-28s %6d bytes" % (target, name, len(data)))


def source(path):
    with open(os.path.join(SRC, path), encoding="utf-8") as f:
        return f.read()


def raw_string(path, name):
    """The text of `constexpr const char* <name> = R"SH(...)SH";`."""
    m = re.search(r"const char\* " + re.escape(name) + r' = R"SH\((.*?)\)SH";', source(path), re.S)
    if not m:
        raise SystemExit("no script %s in %s" % (name, path))
    return m.group(1)


def c_string(path, name):
    """The text of `constexpr const char* <name> =\n "...";` (no escapes)."""
    m = re.search(r"const char\* " + re.escape(name) + r'\s*=\s*"((?:[^"\\]|\\.)*)";', source(path))
    if not m:
        raise SystemExit("no command %s in %s" % (name, path))
    return m.group(1)


def render(template, values):
    return re.sub(r"\{\{(.*?)\}\}", lambda m: values[m.group(1)], template, flags=re.S)


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def isolated(script, env=None):
    """Runs bash `script` in network, mount and PID namespaces of its own,
    with its loopback up; its standard output."""
    full = "set -e\nip link set lo up\n" + script
    # A PID namespace too: whatever the script leaves running ends with it.
    r = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                        "bash", "-c", full], capture_output=True, env=env, timeout=600)
    if r.returncode != 0:
        raise SystemExit("capture failed (%d):\n%s\n%s" % (r.returncode, r.stdout.decode(errors="replace"),
                                                         r.stderr.decode(errors="replace")))
    return r.stdout


# Listening sockets under the names of the programs of a relay server.
LISTENERS = r'''
import ctypes, os, socket, sys, time
groups = {
    "sshd": [("0.0.0.0", 22), ("::", 22)],
    "xray": [("0.0.0.0", 443), ("::", 8443), ("127.0.0.1", 10085), ("127.0.0.1", 10092), ("::", 31443)],
    "systemd-resolve": [("127.0.0.53%lo", 53), ("127.0.0.54", 53)],
    "cupsd": [("::1", 631), ("127.0.0.1", 631)],
    "nginx": [("0.0.0.0", 80), ("0.0.0.0", 2053)],
}
for name, addresses in groups.items():
    if os.fork() == 0:
        ctypes.CDLL(None).prctl(15, name.encode(), 0, 0, 0)
        keep = []
        for host, port in addresses:
            host, _, device = host.partition("%")
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            if device:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
            s.bind((host, port))
            s.listen(16)
            keep.append(s)
        time.sleep(600)
        os._exit(0)
time.sleep(600)
'''

START_LISTENERS = r'''
python3 -c "$LISTENERS" & listeners=$!
for i in $(seq 200); do
  [ "$(ss -Htln | wc -l)" -ge 13 ] && break
  sleep 0.05
done
'''


def used_ports():
    ss = c_string("provisioning/ports.cpp", "kSsCommand")
    netstat = c_string("provisioning/ports.cpp", "kNetstatCommand")
    env = dict(os.environ, LISTENERS=LISTENERS)
    marker = "=====8<=====\n"
    out = isolated(START_LISTENERS + "\n".join(
        [ss, "echo '%s'" % marker.strip(), netstat, "echo '%s'" % marker.strip(), "ss -tlnp",
         "echo '%s'" % marker.strip(), "netstat -tlnp", "kill $listeners"]) + "\n", env)
    parts = out.decode().split(marker)
    write("used_ports", "ss", parts[0])
    write("used_ports", "netstat", parts[1])
    # ss's and netstat's own tables, header and all: lines the reader skips.
    write("used_ports", "ss-tlnp", parts[2])
    write("used_ports", "netstat-tlnp", parts[3])


# Xray's command-line client: "api stats" prints the counter as protojson
# indented by four spaces, the int64 value as a string and no value at all
# for a counter at 0; an unknown counter is an error on stderr.
FAKE_XRAY = r'''#!/bin/bash
[[ $1 == api && $2 == stats ]] || exit 2
name=''
while (($#)); do [[ $1 == -name ]] && name=$2; shift; done
value=$(grep -F -- "$name=" "$COUNTERS" | tail -n 1 | cut -d= -f2)
if [[ -z $value ]]; then
  echo "failed to get stats: rpc error: code = Unknown desc = $name not found." >&2
  exit 1
fi
if [[ $value == 0 ]]; then
  printf '{\n    "stat": {\n        "name": "%s"\n    }\n}\n' "$name"
else
  printf '{\n    "stat": {\n        "name": "%s",\n        "value": "%s"\n    }\n}\n' "$name" "$value"
fi
'''

FAKE_SYSTEMCTL = r'''#!/bin/bash
[[ $1 == is-active ]] && exec test -e "$ACTIVE"
exit 0
'''


def stats_scripts():
    path = "traffic/traffic_scripts.cpp"
    prelude, read_counter = raw_string(path, "kStatsPrelude"), raw_string(path, "kReadCounter")

    def node(node_id, port):
        return render(prelude + read_counter + raw_string(path, "kNodeCounters"),
                      {"NODE_ID": str(node_id), "STATS_PORT": str(port), "FORGET_NAME": ""})

    def subscribers(node_id, port, ids):
        script = render(prelude + read_counter, {"NODE_ID": str(node_id), "STATS_PORT": str(port),
                                                 "FORGET_NAME": raw_string(path, "kForgetName")})
        for i in ids:
            script += render(raw_string(path, "kSubscriberCounters"),
                             {"EMAIL": "sub_%d@node_%d" % (i, node_id), "SUBSCRIBER_ID": str(i)})
        return script + 'echo "OK"\nexit 0\n'

    return node, subscribers


def xray_stats():
    node, subscribers = stats_scripts()
    work = tempfile.mkdtemp(prefix="velmora-seeds-")
    try:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        for name, text in (("xray", FAKE_XRAY), ("systemctl", FAKE_SYSTEMCTL)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        counters = textwrap.dedent("""\
            inbound>>>vless-in>>>traffic>>>uplink=7340032123
            inbound>>>vless-in>>>traffic>>>downlink=52428800911
            user>>>sub_12@node_7>>>traffic>>>uplink=104857600
            user>>>sub_12@node_7>>>traffic>>>downlink=3221225472
            user>>>sub_40960@node_7>>>traffic>>>uplink=0
            user>>>sub_40960@node_7>>>traffic>>>downlink=9223372036854775807
            user>>>sub_3@node_9>>>traffic>>>uplink=0
            user>>>sub_3@node_9>>>traffic>>>downlink=17
            """)
        # Subscriber 13 has no counters yet: Xray does not know the names.
        uplink_at_zero = counters + "inbound>>>vless-in>>>traffic>>>uplink=0\n"
        active = os.path.join(work, "active")
        runs = [
            # label, script, service active, counters, Xray installed
            ("node-counted", node(7, 10085), True, counters, True),
            ("node-up-at-zero", node(7, 10085), True, uplink_at_zero, True),
            ("node-service-stopped", node(7, 10085), False, counters, True),
            ("node-api-not-listening", node(7, 10093), True, counters, True),
            ("node-no-xray", node(7, 10085), True, counters, False),
            ("subscribers", subscribers(7, 10092, [12, 13, 40960]), True, counters, True),
            ("subscribers-service-stopped", subscribers(7, 10092, [12]), False, counters, True),
            ("subscribers-none", subscribers(9, 10085, []), True, counters, True),
            ("subscribers-one", subscribers(9, 10085, [3]), True, counters, True),
        ]
        only_systemctl = os.path.join(work, "only-systemctl")
        os.makedirs(only_systemctl)
        shutil.copy(os.path.join(bin_dir, "systemctl"), only_systemctl)
        for label, script, is_active, values, with_xray in runs:
            with open(os.path.join(work, "counters"), "w") as f:
                f.write(values)
            if is_active:
                open(active, "w").close()
            elif os.path.exists(active):
                os.remove(active)
            path = (bin_dir if with_xray else only_systemctl) + ":/usr/sbin:/usr/bin:/sbin:/bin"
            env = dict(os.environ, LISTENERS=LISTENERS, PATH=path, ACTIVE=active,
                       COUNTERS=os.path.join(work, "counters"), SCRIPT=script)
            out = isolated(START_LISTENERS + 'bash -c "$SCRIPT"\nkill $listeners\n', env)
            write("xray_stats", label, out)
    finally:
        shutil.rmtree(work)


PEBBLE = r'''
mkdir -p "$ACME"
cd "$ACME"
if [ ! -e root.pem ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=ACME test root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout root.key -out root.pem 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout listener.key -out listener.csr 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >listener.ext
  openssl x509 -req -in listener.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -sha256 \
    -extfile listener.ext -out listener.pem 2>/dev/null
  pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 127.0.0.1:8053 \
    -http01 "" -https01 "" -tlsalpn01 "" -management 127.0.0.1:8055 </dev/null >challtestsrv.log 2>&1 &
fi
cat >pebble.json <<JSON
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "$ACME/listener.pem", "privateKey": "$ACME/listener.key", "httpPort": 80, "tlsPort": 5001,
  "ocspResponderURL": "", "externalAccountBindingRequired": false, "certificateValidityPeriod": $1}}
JSON
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 \
  pebble -config pebble.json -dnsserver 127.0.0.1:8053 </dev/null >>pebble.log 2>&1 &
pebble=$!
for i in $(seq 200); do
  curl -fsS --cacert root.pem -o /dev/null https://127.0.0.1:14000/dir 2>/dev/null && break
  sleep 0.05
done
cd - >/dev/null
'''


def certificate_report():
    path = "provisioning/certificate_scripts.cpp"
    hook = raw_string(path, "kRenewalHook")
    domain = "relay-01.example.test"
    script = render(raw_string(path, "kEnsure"), {
        "DOMAIN": shell_quote(domain),
        "DIRECTORY_URL": shell_quote("https://127.0.0.1:14000/dir"),
        "EMAIL": shell_quote("ops@example.test"),
        "HOOK": hook[:-1] if hook.endswith("\n") else hook,
        "MIN_SECONDS": str(30 * 86400),
    })
    work = tempfile.mkdtemp(prefix="velmora-seeds-")
    try:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "systemctl"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        marker = "=====8<====="
        env = dict(os.environ, PATH=bin_dir + ":/usr/sbin:/usr/bin:/sbin:/bin", SCRIPT=script, WORK=work,
                   ACME=os.path.join(work, "acme"), REQUESTS_CA_BUNDLE=os.path.join(work, "acme", "root.pem"))

        def runs(validity_days):
            """Two runs of the script against a fresh ACME server whose
            certificates last `validity_days`."""
            # certbot's configuration folder on a tmpfs of the namespace; its
            # work and log folders beside it.
            driver = "\n".join([
                "start_pebble() {" + PEBBLE + "}",
                "rm -rf $WORK/acme $WORK/certbot-work $WORK/certbot-logs",
                "mkdir -p /etc/letsencrypt",
                "cp /etc/letsencrypt/cli.ini $WORK/cli.ini 2>/dev/null || : >$WORK/cli.ini",
                "mount -t tmpfs tmpfs /etc/letsencrypt",
                "cp $WORK/cli.ini /etc/letsencrypt/cli.ini",
                "printf 'work-dir = %s\\nlogs-dir = %s\\n' $WORK/certbot-work $WORK/certbot-logs "
                ">>/etc/letsencrypt/cli.ini",
                "start_pebble %d" % (validity_days * 86400),
                'bash -c "$SCRIPT"', "echo '" + marker + "'",
                'bash -c "$SCRIPT"',
            ]) + "\n"
            return isolated(driver, env).decode().split(marker + "\n")

        # 20 days: issued, then renewed (less than 30 days left); 90 days:
        # issued, then kept.
        short, long_ = runs(20), runs(90)
        for label, out, expected in (("issued-short", short[0], "issued"), ("renewed", short[1], "issued"),
                                     ("issued", long_[0], "issued"), ("reused", long_[1], "reused")):
            if "CERTIFICATE " + expected + "\n" not in out:
                raise SystemExit("unexpected certificate script output (%s):\n%s" % (label, out))
            write("certificate_report", label, out)

        # openssl's "-enddate" of certificates with chosen ends: a day of one
        # digit, a leap day, the first second past 32-bit time, the last
        # UTCTime year and the first GeneralizedTime one, and RFC 5280's
        # "no well-defined expiration" (9999-12-31 23:59:59).
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, domain)])
        ends = {
            "single-digit-day": datetime.datetime(2027, 3, 7, 3, 4, 5),
            "leap-day": datetime.datetime(2028, 2, 29, 23, 59, 59),
            "past-2038": datetime.datetime(2038, 1, 19, 3, 14, 8),
            "utctime-last": datetime.datetime(2049, 12, 31, 23, 59, 59),
            "generalized-first": datetime.datetime(2050, 1, 1, 0, 0, 0),
            "no-expiry": datetime.datetime(9999, 12, 31, 23, 59, 59),
        }
        for label, end in ends.items():
            cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                    .serial_number(x509.random_serial_number())
                    .not_valid_before(datetime.datetime(2024, 5, 1)).not_valid_after(end)
                    .sign(key, hashes.SHA256()))
            pem = os.path.join(work, "cert.pem")
            with open(pem, "wb") as f:
                f.write(cert.public_bytes(serialization.Encoding.PEM))
            line = subprocess.run(["openssl", "x509", "-enddate", "-noout", "-in", pem], check=True,
                                  capture_output=True).stdout.decode()
            write("certificate_report", "enddate-" + label, "CERTIFICATE reused\n" + line)
    finally:
        shutil.rmtree(work)


# The public IP services answer with the bare address, no line end.
IP_SERVER = r'''
import http.server, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = sys.argv[1].encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[2])), Answer).serve_forever()
'''

# Service A (ip-api.com) with lang=zh-CN and the panel's fields, B
# (ipinfo.io/json) and C (ipapi.co/json/), as each prints its answer.
IP_ANSWERS = {
    "datacenter": (
        "200 200 200",
        '{"status":"success","country":"新加坡","countryCode":"SG","region":"01","regionName":"中区",'
        '"city":"新加坡","isp":"DigitalOcean, LLC","org":"DigitalOcean, LLC","as":"AS14061 DigitalOcean, LLC",'
        '"mobile":false,"proxy":false,"hosting":true,"query":"203.0.113.10"}',
        '{\n  "ip": "203.0.113.10",\n  "city": "Singapore",\n  "region": "Singapore",\n  "country": "SG",\n'
        '  "loc": "1.2897,103.8501",\n  "org": "AS14061 DigitalOcean, LLC",\n  "postal": "018989",\n'
        '  "timezone": "Asia/Singapore",\n  "readme": "https://ipinfo.io/missingauth"\n}',
        '{\n    "ip": "203.0.113.10",\n    "network": "203.0.113.0/24",\n    "version": "IPv4",\n'
        '    "city": "Singapore",\n    "region": "Singapore",\n    "region_code": "01",\n    "country": "SG",\n'
        '    "country_name": "Singapore",\n    "country_code": "SG",\n    "country_code_iso3": "SGP",\n'
        '    "country_capital": "Singapore",\n    "country_tld": ".sg",\n    "continent_code": "AS",\n'
        '    "in_eu": false,\n    "postal": "018989",\n    "latitude": 1.2897,\n    "longitude": 103.8501,\n'
        '    "timezone": "Asia/Singapore",\n    "utc_offset": "+0800",\n    "country_calling_code": "+65",\n'
        '    "currency": "SGD",\n    "currency_name": "Dollar",\n    "languages": "cmn,en-SG,ms-SG,ta-SG,zh-SG",\n'
        '    "country_area": 692.7,\n    "country_population": 5638676,\n    "asn": "AS14061",\n'
        '    "org": "DIGITALOCEAN-ASN"\n}'),
    "residential": (
        "200 200 200",
        '{"status":"success","country":"美国","countryCode":"US","region":"CA","regionName":"加利福尼亚州",'
        '"city":"洛杉矶","isp":"Comcast Cable Communications, LLC","org":"Comcast Cable Communications, Inc.",'
        '"as":"AS7922 Comcast Cable Communications, LLC","mobile":false,"proxy":false,"hosting":false,'
        '"query":"198.51.100.23"}',
        '{\n  "ip": "198.51.100.23",\n  "hostname": "c-198-51-100-23.hsd1.ca.comcast.net",\n'
        '  "city": "Los Angeles",\n  "region": "California",\n  "country": "US",\n  "loc": "34.0522,-118.2437",\n'
        '  "org": "AS7922 Comcast Cable Communications, LLC",\n  "postal": "90009",\n'
        '  "timezone": "America/Los_Angeles",\n  "readme": "https://ipinfo.io/missingauth"\n}',
        '{\n    "ip": "198.51.100.23",\n    "network": "198.51.100.0/24",\n    "version": "IPv4",\n'
        '    "city": "Los Angeles",\n    "region": "California",\n    "region_code": "CA",\n    "country": "US",\n'
        '    "country_name": "United States",\n    "country_code": "US",\n    "country_code_iso3": "USA",\n'
        '    "country_capital": "Washington",\n    "country_tld": ".us",\n    "continent_code": "NA",\n'
        '    "in_eu": false,\n    "postal": "90009",\n    "latitude": 34.0522,\n    "longitude": -118.2437,\n'
        '    "timezone": "America/Los_Angeles",\n    "utc_offset": "-0700",\n    "country_calling_code": "+1",\n'
        '    "currency": "USD",\n    "currency_name": "Dollar",\n    "languages": "en-US,es-US,haw,fr",\n'
        '    "country_area": 9629091.0,\n    "country_population": 327167434,\n    "asn": "AS7922",\n'
        '    "org": "COMCAST-7922"\n}'),
    "mobile-proxy": (
        "200 200 200",
        '{"status":"success","country":"日本","countryCode":"JP","region":"13","regionName":"东京都",'
        '"city":"东京","isp":"NTT DOCOMO, INC.","org":"","as":"AS9605 NTT DOCOMO, INC.","mobile":true,'
        '"proxy":true,"hosting":false,"query":"2001:db8:3c4d:15::1a2f"}',
        '{\n  "ip": "2001:db8:3c4d:15::1a2f",\n  "city": "Tokyo",\n  "region": "Tokyo",\n  "country": "JP",\n'
        '  "loc": "35.6895,139.6917",\n  "org": "AS9605 NTT DOCOMO, INC.",\n  "postal": "151-0053",\n'
        '  "timezone": "Asia/Tokyo",\n  "readme": "https://ipinfo.io/missingauth"\n}',
        '{\n    "error": true,\n    "reason": "RateLimited",\n    "message": "Visit https://ipapi.co/ratelimited/ '
        'for details"\n}'),
    "refused": (
        "200 429 403",
        '{"status":"fail","message":"reserved range","query":"192.0.2.1"}',
        '{\n  "status": 429,\n  "error": {\n    "title": "Rate limit exceeded",\n'
        '    "message": "You\'ve hit the daily limit for the unauthenticated API."\n  }\n}',
        '<!DOCTYPE html>\n<html lang="en-US">\n<head><title>Just a moment...</title></head>\n<body></body>\n</html>\n'),
    "region": (
        "200 200 200",
        '{"status":"success","country":"中国香港","countryCode":"HK","region":"HCW","regionName":"中西區",'
        '"city":"香港","zip":"","lat":22.2842,"lon":114.1759,"timezone":"Asia/Hong_Kong",'
        '"isp":"Cloudflare, Inc.","org":"Cloudflare, Inc","as":"AS13335 Cloudflare, Inc.","query":"198.51.100.77"}',
        "", ""),
}


def ip_replies():
    script = render(raw_string("remote/server_init_scripts.hpp", "kServerInfo"), {
        "IP_SERVICE_1": shell_quote("http://127.0.0.1:8081/"),
        "IP_SERVICE_2": shell_quote("http://127.0.0.1:8082/ip"),
    })
    summaries = {}
    for label, serve in (("ipv4", "203.0.113.10 203.0.113.10"), ("ipv6", "- 2001:db8:3c4d:15::1a2f"),
                         ("no-ip", "- -")):
        first, second = serve.split()
        start = ""
        for answer, port in ((first, 8081), (second, 8082)):
            if answer != "-":
                start += ('python3 -c "$IP_SERVER" %s %d & \n'
                          'for i in $(seq 200); do ss -Htln | grep -q ":%d " && break; sleep 0.05; done\n'
                          % (answer, port, port))
        env = dict(os.environ, IP_SERVER=IP_SERVER, SCRIPT=script)
        summaries[label] = isolated(start + 'bash -c "$SCRIPT"\nkill $(jobs -p) 2>/dev/null || true\n', env)

    for label, (status, a, b, c) in IP_ANSWERS.items():
        summary = summaries["ipv6" if label == "mobile-proxy" else "no-ip" if label == "refused" else "ipv4"]
        write("ip_replies", label, status.encode() + b"\n" + summary + b"\0" + "\0".join([a, b, c]).encode())


SSHD_CONFIG = '''Port 22
Port 2222
ListenAddress 127.0.0.1
HostKey {dir}/ssh_host_ed25519_key
HostKey {dir}/ssh_host_ecdsa_key
HostKey {dir}/ssh_host_rsa_key
PidFile none
UsePAM no
'''


def known_hosts():
    work = tempfile.mkdtemp(prefix="velmora-seeds-")
    try:
        for kind in ("ed25519", "ecdsa", "rsa"):
            subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "", "-f",
                            os.path.join(work, "ssh_host_%s_key" % kind)], check=True)
        with open(os.path.join(work, "sshd_config"), "w") as f:
            f.write(SSHD_CONFIG.format(dir=work))
        marker = "=====8<====="
        out = isolated("\n".join([
            "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd",
            "/usr/sbin/sshd -D -f $WORK/sshd_config & sshd=$!",
            "for i in $(seq 200); do ss -Htln | grep -q ':2222 ' && break; sleep 0.05; done",
            "ssh-keyscan -p 2222 127.0.0.1 2>/dev/null", "echo '" + marker + "'",
            "ssh-keyscan -H -p 2222 127.0.0.1 2>/dev/null", "echo '" + marker + "'",
            "ssh-keyscan 127.0.0.1 2>/dev/null", "echo '" + marker + "'",
            "ssh-keyscan -H 127.0.0.1 2>/dev/null", "echo '" + marker + "'",
            "kill $sshd",
        ]) + "\n", dict(os.environ, WORK=work)).decode().split(marker + "\n")
        port_2222, port_2222_hashed, port_22, port_22_hashed = out[:4]

        write("known_hosts", "plain", "[127.0.0.1]:2222\n" + port_22 + port_2222)
        write("known_hosts", "hashed", "127.0.0.1\n" + port_2222 + port_22_hashed)
        write("known_hosts", "hashed-port", "[127.0.0.1]:2222\n" + port_2222_hashed + port_22)

        # A file kept by hand: one key under several names, a CA and a
        # revoked key, comments, CRLF line ends; then as ssh-keygen -H hashes it.
        keys = {line.split(" ")[1]: line.split(" ", 1)[1] for line in port_22.splitlines() if line.count(" ") >= 2}
        by_hand = (
            "# relay servers\n"
            "relay-01.example.test,[relay-01.example.test]:2222,203.0.113.10 " + keys["ssh-ed25519"] + "\n"
            "[Relay-01.Example.Test]:2222 " + keys["ecdsa-sha2-nistp256"] + "\r\n"
            "@cert-authority *.example.test " + keys["ssh-ed25519"] + "\n"
            "@revoked [relay-01.example.test]:2222 " + keys["ssh-rsa"] + "\n"
            "\n"
            "[203.0.113.10]:22222,[relay-01.example.test]:2222 " + keys["ssh-rsa"] + "\n")
        write("known_hosts", "by-hand", "[relay-01.example.test]:2222\n" + by_hand)
        hand = os.path.join(work, "known_hosts")
        with open(hand, "w") as f:
            f.write(by_hand)
        subprocess.run(["ssh-keygen", "-q", "-H", "-f", hand], check=True, capture_output=True)
        with open(hand) as f:
            write("known_hosts", "by-hand-hashed", "[relay-01.example.test]:2222\n" + f.read())
    finally:
        shutil.rmtree(work)


TARGETS = {"used_ports": used_ports, "xray_stats": xray_stats, "certificate_report": certificate_report,
           "ip_replies": ip_replies, "known_hosts": known_hosts}


def main(argv):
    names = argv or list(TARGETS)
    for name in names:
        if name not in TARGETS:
            raise SystemExit("no seeds for %s; one of: %s" % (name, " ".join(TARGETS)))
        TARGETS[name]()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

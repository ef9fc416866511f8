#!/usr/bin/env python3
"""Writes the expected Xray documents of xray_config_test.cpp.

An independent writer: the documents are built here from the rules of the
format and serialised with Python's json module (indent 2, ASCII only), whose
output is the text form the relay servers get. Each file holds that text
followed by one line feed, as the here-document writes it on the server.
Run it from this directory after a deliberate change of the format.
"""
import json

DEFAULT_HOST = "www.microsoft.com"
NODE_UUID = "5f3c1c2e-8a7b-4c1d-9e2f-0a1b2c3d4e5f"
PRIVATE_KEY = "eHl6X3ByaXZhdGVfa2V5X2Zvcl90ZXN0c19vbmx5XzAx"
SHORT_ID = "0123456789abcdef"
VISION = "xtls-rprx-vision"


def proxy(ip, port, user=None, password=None):
    server = {"address": ip, "port": port}
    if user and password:
        server["users"] = [{"user": user, "pass": password}]
    return {"protocol": "socks", "settings": {"servers": [server]}, "tag": "proxy"}


def reality(port, clients, dest, names):
    return {
        "listen": "0.0.0.0",
        "port": port,
        "protocol": "vless",
        "settings": {"clients": clients, "decryption": "none"},
        "streamSettings": {
            "network": "tcp",
            "security": "reality",
            "realitySettings": {
                "show": False,
                "dest": dest,
                "xver": 0,
                "serverNames": names,
                "privateKey": PRIVATE_KEY,
                "shortIds": [SHORT_ID],
            },
        },
        "tag": "vless-in",
    }


def tls_ws(port, domain):
    return {
        "listen": "0.0.0.0",
        "port": port,
        "protocol": "vless",
        "settings": {"clients": [{"id": NODE_UUID}], "decryption": "none"},
        "streamSettings": {
            "network": "ws",
            "security": "tls",
            "wsSettings": {"path": "/ws"},
            "tlsSettings": {
                "serverName": domain,
                "certificates": [{
                    "certificateFile": f"/etc/letsencrypt/live/{domain}/fullchain.pem",
                    "keyFile": f"/etc/letsencrypt/live/{domain}/privkey.pem",
                }],
            },
        },
        "tag": "vless-in",
    }


def document(client_inbound, exit_proxy, stats_port=10085):
    return {
        "log": {"loglevel": "warning"},
        "stats": {},
        "api": {"tag": "api", "services": ["StatsService"]},
        "policy": {
            "levels": {"0": {"statsUserUplink": True, "statsUserDownlink": True}},
            "system": {
                "statsInboundUplink": True,
                "statsInboundDownlink": True,
                "statsOutboundUplink": True,
                "statsOutboundDownlink": True,
            },
        },
        "inbounds": [
            {
                "listen": "127.0.0.1",
                "port": stats_port,
                "protocol": "dokodemo-door",
                "settings": {"address": "127.0.0.1"},
                "tag": "api",
            },
            client_inbound,
        ],
        "outbounds": [
            exit_proxy,
            {"protocol": "freedom", "tag": "direct"},
            {"protocol": "blackhole", "tag": "block"},
        ],
        "routing": {
            "rules": [
                {"type": "field", "inboundTag": ["api"], "outboundTag": "api"},
                {"type": "field", "inboundTag": ["vless-in"], "outboundTag": "proxy"},
            ]
        },
    }


single = [{"id": NODE_UUID, "flow": VISION}]
names = [DEFAULT_HOST, "learn.microsoft.com"]

DOCUMENTS = {
    "reality_single.json": document(
        reality(443, single, DEFAULT_HOST + ":443", names), proxy("203.0.113.10", 1080, "relay", "s3cret")),
    "tls_ws.json": document(tls_ws(8443, "relay.example.com"), proxy("198.51.100.7", 1080)),
    "user_without_password.json": document(
        reality(443, single, DEFAULT_HOST + ":443", names), proxy("203.0.113.10", 1080, "relay")),
    "non_ascii_password.json": document(
        reality(443, single, DEFAULT_HOST + ":443", names),
        proxy("203.0.113.10", 1080, "relay", "密码ü😀\"\\/\t")),
    "empty_server_names.json": document(
        reality(2083, single, "www.apple.com:443", []), proxy("203.0.113.10", 1080, "relay", "s3cret")),
    "multi_two_subscribers.json": document(
        reality(2053,
                [{"id": NODE_UUID, "email": "node_7@default", "flow": VISION},
                 {"id": "aaaaaaaa-1111-4222-8333-444444444444", "email": "sub_12@node_7", "flow": VISION},
                 {"id": "bbbbbbbb-5555-4666-8777-888888888888", "email": "sub_3@node_7", "flow": VISION}],
                DEFAULT_HOST + ":443", [DEFAULT_HOST]),
        proxy("203.0.113.10", 1080, "relay", "s3cret"), stats_port=10087),
    "multi_owner_tls_ws_node.json": document(
        reality(8443, [{"id": NODE_UUID, "email": "node_9@default", "flow": VISION}],
                "www.apple.com:443", ["www.apple.com", "images.apple.com"]),
        proxy("198.51.100.7", 1080)),
}

for name, doc in DOCUMENTS.items():
    with open(name, "w", encoding="ascii", newline="\n") as f:
        f.write(json.dumps(doc, indent=2) + "\n")

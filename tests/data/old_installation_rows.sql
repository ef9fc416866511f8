-- Rows of every kind, as an installation made by an earlier version holds
-- them (enumerations stored by name, times with microseconds, secrets as
-- Fernet tokens). Loaded over schema.sql.
INSERT INTO customers VALUES (1, '张三工作室', 'wx: zhang', 'LIVE', '2027-01-01 00:00:00.000000', 'VIP "甲"', 'cust-token-1', '2025-01-01 08:00:00.000000', '2025-01-02 08:00:00.000000');
INSERT INTO customers VALUES (2, 'O''Brien: #2', NULL, 'SHORT_VIDEO', NULL, NULL, NULL, '2025-01-01 08:00:00.000000', '2025-01-01 08:00:00.000000');
INSERT INTO operation_logs VALUES (1, 'DEPLOY', 'NODE', 1, 'node-a', 'deployed', '192.0.2.1', '2025-01-03 10:00:00.000000');
INSERT INTO system_config VALUES (1, 'theme', 'dark', 'page theme', '2025-01-01 08:00:00.000000');
INSERT INTO system_notices VALUES (1, '维护', '周日维护', 'info', 0, 1, NULL, NULL, '2025-01-01 08:00:00.000000');
INSERT INTO domains VALUES (1, 1, 'relay.example.com', 'VALID', '/etc/ssl/a.crt', '/etc/ssl/a.key', '2025-04-01 00:00:00.000000', NULL, '2025-01-01 08:00:00.000000', '2025-01-01 08:00:00.000000');
INSERT INTO servers VALUES (1, 1, 'relay-1', '203.0.113.7', 22, 'root', 'gAAAAABnZXhhbXBsZS1zc2gtcGFzc3dvcmQtdG9rZW4=', '香港', 'ONLINE', 1, '2025-01-03 09:00:00.000000', '2025-01-01 08:00:00.000000', '2025-01-03 09:00:00.000000');
INSERT INTO socks5_proxies VALUES (1, NULL, '198.51.100.9', 1080, 'user', 'gAAAAABnZXhhbXBsZS1wcm94eS1wYXNzd29yZA==', 'US', 'AVAILABLE', 120, NULL, 'exit', '2025-01-01 08:00:00.000000', '2025-01-01 08:00:00.000000');
INSERT INTO nodes VALUES (1, 1, 1, 1, NULL, 'node-a', 'VLESS_REALITY', 20001, '7c9e6679-7425-40de-944b-e07fc1f90ae7', 'www.microsoft.com:443', '["www.microsoft.com"]', 'gAAAAABwcml2YXRlLWtleQ==', 'pbk', 'abcd1234', '{"inbounds": []}', 'vless://7c9e6679-7425-40de-944b-e07fc1f90ae7@203.0.113.7:20001#node-a', 'node-token-1', 'RUNNING', 35, NULL, 1000, 2000, 3000, 1073741824, '2025-01-03 09:00:00.000000', NULL, 0, 0, '2025-01-01 08:00:00.000000', '2025-01-03 09:00:00.000000');
INSERT INTO nodes VALUES (2, 2, 1, 1, 1, 'node-b', 'VLESS_TLS_WS', 20002, '0b6e8f8a-1111-4222-8333-944455556666', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'node-token-2', 'ERROR', NULL, NULL, 0, 0, 0, NULL, NULL, '2025-02-01 00:00:00.000000', 1, 0, '2025-01-01 08:00:00.000000', '2025-01-01 08:00:00.000000');
INSERT INTO subscribers VALUES (1, 1, '李四', 'li@example.com', NULL, '5f1c1a3e-9d2b-4c55-8e77-0123456789ab', 'sub-token-1', 10, 20, 30, 5368709120, NULL, NULL, 'ACTIVE', 1, '2025-01-02 08:00:00.000000', '2025-01-02 08:00:00.000000');

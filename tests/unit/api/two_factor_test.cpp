// Two-factor sign-in over real HTTP, with the one-time codes computed from
// the secret the setup answered by an independent implementation (Python's
// hmac), and the recovery command run as the operator runs it.
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "core/logging/manager.hpp"
#include "security/secrets.hpp"
#include "support/test_app.hpp"
#include "unit/security/test_support.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using test::HttpResult;
using test::TestApp;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The code of `secret` for the 30-second step `step`.
std::string code_at_step(const std::string& secret, std::int64_t step) {
  // Multiplying by 30 gives the first second of the step: step 2 is asked for as time 60, which
  // divides back to 2. One time is sent, so one code is read.
  const json answer = security::testing::run_python_peer(
      {{"op", "totp"}, {"secret", secret}, {"times", json::array({step * 30})}});
  return answer["codes"][0].get<std::string>();
}

// A code other than `code`: the same digits shifted.
std::string other_than(const std::string& code) {
  // Each digit goes up by one and 9 wraps to 0, so 190482 becomes 201593. Every position differs
  // while the length and the digits-only form stay valid, so a refusal is about the value and not
  // the format.
  std::string out = code;
  for (char& c : out) c = static_cast<char>('0' + (c - '0' + 1) % 10);
  return out;
}

std::string bearer(const HttpResult& r) { return "Authorization: Bearer " + r.json()["access_token"].get<std::string>(); }

// The panel with two-factor sign-in turned on through its own routes.
struct SecuredPanel {
  // The order of these members matters: `auth` is initialised by logging in through `app`, which
  // therefore has to be declared first.
  TestApp app;
  std::string auth;
  std::string secret;
  std::vector<std::string> recovery_codes;
  std::int64_t used_step = 0;  // the step whose code turned it on

  // The login in the initialiser needs only the password because the second factor is still off,
  // and its token stays in use afterwards. Failures throw, since the ASSERT macros of GoogleTest
  // return from the function and cannot be used in a constructor.
  explicit SecuredPanel(Environment env = {}) : app(std::move(env)), auth(app.login()) {
    const HttpResult setup = app.post("/api/auth/2fa/setup", "{}", {auth});
    if (setup.status != 200) throw std::runtime_error("setup: " + setup.body);
    secret = setup.json()["secret"].get<std::string>();
    // Tests count from this stored step and do not read the clock again. The code of this step is
    // spent by the enabling below, so the first one they can still use is that of `used_step + 1`.
    used_step = unix_now() / 30;
    const HttpResult on = app.post("/api/auth/2fa/enable", json{{"code", code_at_step(secret, used_step)}}.dump(), {auth});
    if (on.status != 200) throw std::runtime_error("enable: " + on.body);
    // The plain codes are kept from this answer because the database holds only their digests.
    recovery_codes = on.json()["recovery_codes"].get<std::vector<std::string>>();
  }

  // Written as a raw request so that the caller can choose the source address, by which failed
  // logins are counted. Any 127.x.x.x address is local on Linux. Content-Length is the byte size
  // of the dumped JSON, and Connection: close lets the exchange end with the answer.
  HttpResult login(const json& body, const std::string& source = "127.0.0.1") const {
    const std::string text = body.dump();
    const std::string raw = test::raw_exchange(app.port(),
                                               "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                               "Connection: close\r\nContent-Length: " +
                                                   std::to_string(text.size()) + "\r\n\r\n" + text,
                                               5000, source);
    HttpResult r;
    // In "HTTP/1.1 401" the status starts after nine characters and is three long, so anything of
    // 12 characters or fewer is not parsed. The body is what follows the first blank line.
    if (raw.size() > 12) r.status = std::stol(raw.substr(9, 3));
    if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) r.body = raw.substr(end + 4);
    return r;
  }

  // Reads at most 100 entries of one action, enough for the few that a test makes. It uses the
  // token from before the second factor was on.
  json events(const std::string& action) const {
    return app.get("/api/events?page_size=100&action=" + action, {auth}).json()["items"];
  }
};

TEST(TwoFactor, SetupShowsTheSecretOnceAndOnlyAMatchingCodeTurnsItOn) {
  TestApp app;
  const std::string auth = app.login();
  EXPECT_EQ(app.get("/api/auth/2fa").status, 401);
  EXPECT_EQ(app.get("/api/auth/2fa", {auth}).body, R"({"enabled":false,"recovery_codes_left":0})");
  // There is no secret to check a code against yet, so enabling is refused with a message of its
  // own.
  EXPECT_EQ(app.post("/api/auth/2fa/enable", R"({"code":"123456"})", {auth}).json()["detail"], "请先生成两步验证密钥");

  const HttpResult setup = app.post("/api/auth/2fa/setup", "{}", {auth});
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = setup.json()["secret"];
  // Base32 carries 5 bits a character, so 32 characters are 160 bits, or 20 bytes. The next check
  // holds the text to the base32 alphabet, which has no 0, 1, 8 or 9.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << secret;
  EXPECT_EQ(setup.json()["otpauth_uri"], "otpauth://totp/Velmora:admin?secret=" + secret +
                                             "&issuer=Velmora&algorithm=SHA1&digits=6&period=30");
  // A setup turns nothing on.
  EXPECT_EQ(app.get("/api/auth/2fa", {auth}).json()["enabled"], false);
  // Password-only login still works at this point, so someone who abandons the setup is not locked
  // out.
  EXPECT_EQ(app.post("/api/auth/login", R"({"password":"tulip908"})").status, 200);

  const std::int64_t step = unix_now() / 30;
  const std::string good = code_at_step(secret, step);
  // One code has the right form but wrong digits, one is two steps old, one is too short and one
  // has no digits. If the clock ticks over during the loop, the old code only gets older and stays
  // wrong.
  for (const std::string& wrong : {other_than(good), code_at_step(secret, step - 2), std::string("12345"),
                                   std::string("abcdef")}) {
    const HttpResult r = app.post("/api/auth/2fa/enable", json{{"code", wrong}}.dump(), {auth});
    EXPECT_EQ(r.status, 400) << wrong;
    EXPECT_EQ(r.json()["detail"], "验证码错误，请核对手机时间后输入验证器当前显示的6位数字") << wrong;
  }
  EXPECT_EQ(app.get("/api/auth/2fa", {auth}).json()["enabled"], false);

  // Uses the code worked out before the failures, which shows that wrong attempts do not discard
  // the pending secret.
  const HttpResult on = app.post("/api/auth/2fa/enable", json{{"code", good}}.dump(), {auth});
  ASSERT_EQ(on.status, 200) << on.body;
  const auto codes = on.json()["recovery_codes"].get<std::vector<std::string>>();
  EXPECT_EQ(codes.size(), 10u);
  // A set drops duplicates, so a size of 10 means that all the codes differ.
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 10u);
  EXPECT_EQ(app.get("/api/auth/2fa", {auth}).body, R"({"enabled":true,"recovery_codes_left":10})");

  // Never shown again, stored sealed, recovery codes only as digests.
  const HttpResult again = app.post("/api/auth/2fa/setup", "{}", {auth});
  // Setup is refused while two-factor sign-in is on, so the secret in use cannot be replaced this
  // way, and the refusal must not repeat it.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body.find(secret), std::string::npos);
  auto& db = app.context().db->connection();
  // Read straight from the table to see the stored form. Missing plain text alone could also mean
  // that something else was stored, so the value is unsealed as well and must give back the same
  // secret.
  const std::string stored = db.execAndGet("SELECT totp_secret FROM account_security").getString();
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_EQ(security::unseal(app.context().settings.ENCRYPTION_KEY, SealedSecret(stored)).reveal(), secret);
  for (const std::string& code : codes) {
    // Looks for the first four characters of each code, its first group, inside every stored
    // digest.
    SQLite::Statement q(db, "SELECT count(*) FROM recovery_codes WHERE instr(digest, ?) > 0");
    q.bind(1, code.substr(0, 4));
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 0) << "no code in the clear";
  }
  // Nor in any log file, nor the recovery codes.
  for (const auto& entry : std::filesystem::directory_iterator(logging::get_log_manager().log_dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = test::read_file(entry.path());
    EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    for (const std::string& code : codes) EXPECT_EQ(text.find(code), std::string::npos) << entry.path();
  }
}

TEST(TwoFactor, LoginNeedsACurrentUnusedCodeOrAnUnusedRecoveryCode) {
  SecuredPanel p;
  const std::int64_t step = p.used_step;
  struct Case {
    const char* what;
    json body;
    long status;
    const char* detail;  // nullptr: signed in
  };
  // The code of `step` was spent by turning the feature on, so the only good code in this test
  // belongs to the step after it.
  const std::string next = code_at_step(p.secret, step + 1);
  // The cases share one panel and their order matters. The wrong password comes before the good
  // login with the same code, so that failure must not spend the code. Each repeat follows the
  // login that used its code up. The accepted forms include a space in the middle of the digits,
  // and a recovery code with a leading space and a space for its first separator.
  const Case cases[] = {
      {"password alone", {{"password", "tulip908"}}, 401, "请输入两步验证码（或恢复码）"},
      {"empty code", {{"password", "tulip908"}, {"otp", ""}}, 401, "请输入两步验证码（或恢复码）"},
      {"a good code with a wrong password", {{"password", "wrong"}, {"otp", next}}, 401, "密码错误"},
      {"a wrong code", {{"password", "tulip908"}, {"otp", other_than(next)}}, 401, "验证码错误或已使用"},
      {"the code of two steps ago", {{"password", "tulip908"}, {"otp", code_at_step(p.secret, step - 2)}}, 401,
       "验证码错误或已使用"},
      {"the code that turned it on", {{"password", "tulip908"}, {"otp", code_at_step(p.secret, step)}}, 401,
       "验证码错误或已使用"},
      {"the next code", {{"password", "tulip908"}, {"otp", next.substr(0, 3) + " " + next.substr(3)}}, 200, nullptr},
      {"the next code again", {{"password", "tulip908"}, {"otp", next}}, 401, "验证码错误或已使用"},
      {"a recovery code", {{"password", "tulip908"}, {"recovery_code", p.recovery_codes[0]}}, 200, nullptr},
      {"that recovery code again", {{"password", "tulip908"}, {"recovery_code", p.recovery_codes[0]}}, 401,
       "验证码错误或已使用"},
      {"a made-up recovery code", {{"password", "tulip908"}, {"recovery_code", "abcd-efgh-ijkl-mnop"}}, 401,
       "验证码错误或已使用"},
      {"another recovery code, typed loosely",
       {{"password", "tulip908"}, {"recovery_code", " " + std::string(p.recovery_codes[1]).replace(4, 1, " ")}},
       200, nullptr},
  };
  // Each case from an address of its own: the throttle is another test's.
  int source = 10;
  for (const Case& c : cases) {
    const HttpResult r = p.login(c.body, "127.0.0." + std::to_string(++source));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    json body = json::parse(r.body, nullptr, false);
    if (c.detail) {
      EXPECT_EQ(body["detail"], c.detail) << c.what;
      EXPECT_FALSE(body.contains("access_token")) << c.what;
      // The flag is expected when the password was right and only the code is missing or wrong.
      // For a wrong password nothing is claimed about it.
      if (std::string(c.detail) != "密码错误") {
        EXPECT_EQ(body["otp_required"], true) << c.what;
      }
    } else {
      ASSERT_TRUE(body.contains("access_token")) << c.what;
      EXPECT_EQ(p.app.get("/api/auth/me", {bearer(r)}).status, 200) << c.what;
    }
  }
  // Two of the ten codes were used. The repeated one and the made-up one must not lower the count
  // further.
  EXPECT_EQ(p.app.get("/api/auth/2fa", {p.auth}).json()["recovery_codes_left"], 8);
  // A login with a recovery code is said in its answer and in the trail.
  const json logins = p.events("login");
  // Counts successful logins whose reason mentions a recovery code. The login with a one-time code
  // and the first login of the panel are in the same trail but must not carry that text.
  int with_recovery_code = 0;
  for (const json& e : logins)
    if (e["ok"] == true && e["reason"].get<std::string>().find("已使用恢复码登录") != std::string::npos) ++with_recovery_code;
  EXPECT_EQ(with_recovery_code, 2) << logins.dump(1);
}

// Wrong codes after a right password count like wrong passwords: five, and
// even the right code is not looked at from that address.
TEST(TwoFactor, WrongCodesCountAgainstTheAddressLikeWrongPasswords) {
  SecuredPanel p;
  const std::string next = code_at_step(p.secret, p.used_step + 1);
  // Even rounds send a made-up recovery code and odd rounds a wrong one-time code, so three of one
  // kind and two of the other must add up in one count.
  for (int i = 0; i < 5; ++i) {
    const json body = i % 2 ? json{{"password", "tulip908"}, {"otp", other_than(next)}}
                            : json{{"password", "tulip908"}, {"recovery_code", "abcd-efgh-ijkl-mnop"}};
    EXPECT_EQ(p.login(body, "127.0.0.7").status, 401) << i;
  }
  const HttpResult refused = p.login({{"password", "tulip908"}, {"otp", next}}, "127.0.0.7");
  EXPECT_EQ(refused.status, 429) << refused.body;
  // The code just refused is accepted here, so the blocked attempt did not spend it. The count
  // also belongs to the address and does not lock the account.
  EXPECT_EQ(p.login({{"password", "tulip908"}, {"otp", next}}, "127.0.0.8").status, 200) << "another address";
}

TEST(TwoFactor, TurningItOffNeedsThePasswordAndACode) {
  SecuredPanel p;
  const std::string next = code_at_step(p.secret, p.used_step + 1);
  struct Case {
    const char* what;
    json body;
    long status;
    const char* detail;
  };
  // Order matters again: `next` is first sent with a wrong password and must still be good when
  // the right one comes. The last case repeats the successful request and is told that the feature
  // is off, not that its code was used. Refusals are 400 here, not the 401 of a login, since the
  // session itself is valid.
  const Case cases[] = {
      {"no code", {{"password", "tulip908"}}, 400, "请输入两步验证码或恢复码"},
      {"a wrong password", {{"password", "nope"}, {"otp", next}}, 400, "密码错误"},
      {"a wrong code", {{"password", "tulip908"}, {"otp", other_than(next)}}, 400, "验证码错误或已使用"},
      {"an old code", {{"password", "tulip908"}, {"otp", code_at_step(p.secret, p.used_step - 2)}}, 400,
       "验证码错误或已使用"},
      {"password and code", {{"password", "tulip908"}, {"otp", next}}, 200, nullptr},
      {"once more", {{"password", "tulip908"}, {"otp", next}}, 400, "两步验证未开启"},
  };
  for (const Case& c : cases) {
    const HttpResult r = p.app.post("/api/auth/2fa/disable", c.body.dump(), {p.auth});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.detail) {
      EXPECT_EQ(r.json()["detail"], c.detail) << c.what;
    }
  }
  EXPECT_EQ(p.app.get("/api/auth/2fa", {p.auth}).body, R"({"enabled":false,"recovery_codes_left":0})");
  EXPECT_EQ(p.app.post("/api/auth/login", R"({"password":"tulip908"})").status, 200);
  // The recovery codes go with the feature, so old ones cannot work again if it is turned back on.
  EXPECT_EQ(p.app.context().db->connection().execAndGet("SELECT count(*) FROM recovery_codes").getInt(), 0);

  // On again with a new secret; off with a recovery code this time.
  SecuredPanel again;
  // This is a separate panel, so the trail of `p` still holds a single enabling for the checks
  // below. Any unused recovery code will do, here the last of the ten.
  const HttpResult off = again.app.post(
      "/api/auth/2fa/disable", json{{"password", "tulip908"}, {"recovery_code", again.recovery_codes[9]}}.dump(),
      {again.auth});
  EXPECT_EQ(off.status, 200) << off.body;

  const json on = p.events("2fa-enable");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0]["ok"], true);
  EXPECT_EQ(on[0]["reason"], "两步验证已开启");
  // Refused attempts may be in the trail too, so only the entries marked ok are added up: each
  // true counts as 1.
  int succeeded = 0;
  for (const json& e : p.events("2fa-disable")) succeeded += e["ok"] == true;
  EXPECT_EQ(succeeded, 1);
}

// With the second factor on, a backup's download needs a code beside the
// password, as a login does.
TEST(TwoFactor, ABackupDownloadNeedsTheCodeToo) {
  SecuredPanel p;
  // Making a backup takes only the login token. The second factor is asked for when the file is
  // fetched.
  const HttpResult made = p.app.post("/api/system/backups", "{}", {p.auth});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string url = "/api/system/backups/" + made.json()["name"].get<std::string>();
  const std::string next = code_at_step(p.secret, p.used_step + 1);
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;
  };
  // The good code works once and is refused on the next request, so a download spends it just as a
  // login does. The recovery code then shows that the other kind is accepted in the same header.
  const Case cases[] = {
      {"the password alone", {"X-Confirm-Password: tulip908"}, 403},
      {"a wrong code", {"X-Confirm-Password: tulip908", "X-Confirm-Code: " + other_than(next)}, 403},
      {"password and code", {"X-Confirm-Password: tulip908", "X-Confirm-Code: " + next}, 200},
      {"the same code again", {"X-Confirm-Password: tulip908", "X-Confirm-Code: " + next}, 403},
      {"a recovery code", {"X-Confirm-Password: tulip908", "X-Confirm-Code: " + p.recovery_codes[0]}, 200},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers = c.headers;
    // Every request carries the login token, so a 403 can only come from the confirmation headers.
    headers.push_back(p.auth);
    EXPECT_EQ(p.app.get(url, headers).status, c.status) << c.what;
  }
}

// The recovery command, run as the operator runs it: the executable in the
// panel's own folder, on the data of the panel that is running there.
TEST(TwoFactor, TheCommandLineTurnsItOffForAnOperatorWhoLostTheDevice) {
  SecuredPanel p;
  const std::filesystem::path exe = p.app.base() / "velmora";
  // The copy has to sit in the base folder of the running panel, because the command is given no
  // path and works on the installation it lies in.
  std::filesystem::copy_file(VELMORA_EXE, exe);
  // Returns the exit code, or -1 if the command could not be started or did not exit normally.
  // Both output streams go into `out`, so the checks do not depend on which one a message uses.
  // The quotes keep a path with spaces in one piece.
  auto run = [&](std::string& out) {
    out.clear();
    FILE* pipe = popen(("'" + exe.string() + "' --disable-2fa 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[512];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  ASSERT_EQ(run(out), 0) << out;
  EXPECT_NE(out.find("已关闭两步验证"), std::string::npos) << out;
  EXPECT_EQ(out.find(p.secret), std::string::npos);

  EXPECT_EQ(p.app.post("/api/auth/login", R"({"password":"tulip908"})").status, 200) << "the password alone again";
  // The change was made by another process, yet the running panel must report it without a
  // restart, and the token issued earlier must still be accepted.
  EXPECT_EQ(p.app.get("/api/auth/2fa", {p.auth}).body, R"({"enabled":false,"recovery_codes_left":0})");
  const json off = p.events("2fa-disable");
  // The entry written by the command is read through the panel's own API. Its reason names the
  // option, which sets it apart from turning the feature off in the panel.
  ASSERT_EQ(off.size(), 1u);
  EXPECT_NE(off[0]["reason"].get<std::string>().find("--disable-2fa"), std::string::npos);

  // Running it again with nothing left to turn off is still a success with status 0. Only the
  // message differs.
  ASSERT_EQ(run(out), 0) << out;
  EXPECT_NE(out.find("两步验证未开启"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora

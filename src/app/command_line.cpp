/*
 * Turns a command line into one job on the installation and an exit status. run_command matches
 * the word count and the first word, then calls a helper that talks through the given streams.
 * Helpers that touch stored data load the settings first, so a configuration error ends the
 * command before a backup, restore or database change begins. Exceptions that a helper lets
 * through become a message on the error stream and status 1.
 */
#include "app/command_line.hpp"

#include <iostream>

#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/version.hpp"
#include "operations/backups.hpp"
#include "operations/second_factor.hpp"
#include "security/password.hpp"
#include "security/sealed_file.hpp"
#include "storage/event_trail.hpp"

namespace velmora {

namespace {

constexpr const char* kUsage =
    "用法: velmora                 启动面板\n"
    "      velmora --version       显示版本\n"
    "      velmora --hash-password 从标准输入读取密码，输出其 bcrypt 哈希\n"
    "      velmora --backup        备份数据到 data/backups（面板运行时也可以）\n"
    "      velmora --restore 文件  从备份恢复（须先停止面板）\n";

int hash_password_from(CommandStreams io) {
  std::string password;
  std::getline(io.in, password);
  // Input with Windows line endings leaves a carriage return after getline; hashed along, it would
  // give a hash that the typed password never matches. Other white space stays part of the
  // password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    io.err << "[!] 未读到密码" << std::endl;
    return 1;
  }
  io.out << security::hash_password(password) << std::endl;
  return 0;
}

int backup(const AppPaths& paths, const Environment& env, CommandStreams io) {
  const Settings settings = load_settings(paths, env);
  const auto where = operations::Installation::of(settings, paths);
  const operations::BackupInfo taken = operations::take_backup(where);
  // The path is printed alone, so a calling script can capture it.
  io.out << (where.backups / taken.name).string() << std::endl;
  return 0;
}

int restore(const std::filesystem::path& archive, const AppPaths& paths, const Environment& env,
            CommandStreams io) {
  const Settings settings = load_settings(paths, env);
  operations::Installation into = operations::Installation::of(settings, paths);
  // The prompt needs both a sealed archive and no configured passphrase; a configured one is used
  // as it stands, right or wrong.
  if (into.passphrase.empty() && security::is_sealed_file(archive)) {
    // Asked for rather than refused: BACKUP_PASSPHRASE may have changed
    // since, or the backup comes from another installation.
    io.err << "[?] 备份已用口令加密，请输入口令: " << std::flush;
    std::getline(io.in, into.passphrase);
    if (!into.passphrase.empty() && into.passphrase.back() == '\r') into.passphrase.pop_back();
  }
  // A refusal gets its own wording here, while other exceptions pass on to run_command. Both end
  // with status 1.
  try {
    const operations::RestoreReport report = operations::restore_backup(archive, into);
    io.out << "[*] 已恢复备份: " << archive.string() << "（程序版本 " << report.program_version << "，数据库版本 "
           << report.schema_version << "）\n"
           << "[*] 被替换的数据保存在: " << report.replaced.string() << std::endl;
    return 0;
  } catch (const operations::RestoreRefused& e) {
    io.err << "[!] 恢复失败: " << e.what() << std::endl;
    return 1;
  }
}

// The way back for an operator who lost the authenticator: whoever can run
// the program on the panel's machine owns its data anyway.
int disable_two_factor(const AppPaths& paths, const Environment& env, CommandStreams io) {
  const Settings settings = load_settings(paths, env);
  Database db(settings.database_path(), false);
  db.init_schema();
  // False means there was nothing to turn off: no event is recorded and the status is still 0, so
  // a repeated run succeeds.
  if (!operations::disable_second_factor(db)) {
    io.out << "[*] 两步验证未开启，无需关闭" << std::endl;
    return 0;
  }
  db::TrailEvent event;
  event.object_type = "system";
  event.object_name = "面板";
  event.action = "2fa-disable";
  event.reason = "通过命令行 --disable-2fa 关闭";
  db::record_event(db, std::move(event));
  io.out << "[*] 已关闭两步验证，并删除了密钥和全部恢复码: " << settings.database_path().string() << "\n"
         << "[*] 现在只用密码即可登录，登录后可在“账户安全”中重新开启" << std::endl;
  return 0;
}

}  // namespace

int run_command(const std::vector<std::string>& args, const AppPaths& paths, const Environment& env,
                const std::filesystem::path& cwd, CommandStreams io) {
  try {
    // The size test comes first in these conditions, so args[0] is not touched when args is empty;
    // that case falls through to the usage text and status 2.
    if (args.size() == 1 && args[0] == "--version") {
      io.out << "Velmora " << kProgramVersion << std::endl;
      return 0;
    }
    if (args.size() == 1 && args[0] == "--hash-password") return hash_password_from(io);
    if (args.size() == 1 && args[0] == "--backup") return backup(paths, env, io);
    // Joining keeps an absolute name as it is: with cwd /srv, b.bak becomes /srv/b.bak, while
    // /tmp/b.bak stays.
    if (args.size() == 2 && args[0] == "--restore") return restore(cwd / args[1], paths, env, io);
    if (args.size() == 1 && args[0] == "--disable-2fa") return disable_two_factor(paths, env, io);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
      io.out << kUsage;
      return 0;
    }
    io.err << kUsage;
    return 2;
  } catch (const std::exception& e) {
    io.err << "[!] " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace velmora

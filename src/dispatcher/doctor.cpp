/*
 * Checks a dispatcher's set-up without starting it, and prints one line for each finding.
 * runDoctorChecks goes through URLs, token, Forgejo access, author rule, relay, slots and files in
 * that order, and gathers a CheckResult for each; runDoctor prints them and fails when one or more
 * failed. Later checks depend on earlier ones: an unusable URL or a missing token skips the
 * requests that would need it, and the registration is asked for only from a relay that names
 * itself as expected. Problems become results rather than early exits, so one run shows as much as
 * it can.
 */
#include "dispatcher/doctor.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <variant>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/defaults.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "dispatcher/dispatcher_command.hpp"
#include "dispatcher/state_store.hpp"
#include "engine/authors.hpp"
#include "forgejo/api.hpp"
#include "forgejo/tea_config.hpp"
#include "net/interfaces.hpp"
#include "net/status_error.hpp"

namespace quarn::dispatcher {
namespace {

// What a quarn relay's /healthz names as its service.
constexpr std::string_view kQuarnRelayService = "quarn-relay";

// These three helpers keep the flags of a result consistent: a warning still has ok set, so it
// never counts as a failure, and only warnings and failures carry advice in fix.
CheckResult ok(std::string name, std::string detail) {
  return {.ok = true,
          .warning = false,
          .name = std::move(name),
          .detail = std::move(detail),
          .fix = {}};
}

CheckResult warned(std::string name, std::string detail, std::string fix) {
  return {.ok = true,
          .warning = true,
          .name = std::move(name),
          .detail = std::move(detail),
          .fix = std::move(fix)};
}

CheckResult failed(std::string name, std::string detail, std::string fix) {
  return {.ok = false,
          .warning = false,
          .name = std::move(name),
          .detail = std::move(detail),
          .fix = std::move(fix)};
}

// A URL flag: it needs a scheme and a host, and no placeholder host.
CheckResult checkUrl(const std::string &name, const std::string &url, const std::string &fix) {
  // Both the prefix and the parsed host are tested, because a string may begin with a scheme and
  // still name no host.
  const auto host = forgejo::urlHostName(url);
  if (!(url.starts_with("http://") || url.starts_with("https://")) || !host || host->empty())
    return failed(name, fmt::format("{} is not an http:// or https:// URL with a host", quote(url)),
                  fix);
  // Hosts under .example are reserved by standard for documentation and cannot be a real server. A
  // host such as forgejo.example therefore means that a sample value was left in place.
  if (host->ends_with(".example"))
    return failed(name, fmt::format("{} is a placeholder under .example", url), fix);
  return ok(name, url);
}

std::string tokenAdvice(const DoctorOptions &options) {
  return fmt::format("set FORGEJO_TOKEN or --forgejo-token, or log in with tea to {}",
                     options.run.forgejoUrl);
}

// Past the flags: FORGEJO_TOKEN, else the tea login for the host, telling
// which file matched or which logins nearly did.
std::pair<std::string, CheckResult>
lookUpToken(std::string_view hostName, const DoctorOptions &options, const DoctorEnvironment &env) {
  const std::string host(hostName);
  const auto &fromEnv = env.tokenEnvironment.forgejoToken;
  // A variable that is set but empty counts as unset, and the search goes on to the tea login.
  if (fromEnv && !fromEnv->empty()) return {*fromEnv, ok("token", "from FORGEJO_TOKEN")};
  const forgejo::TeaTokenSearch tea = forgejo::searchTeaConfig(host, env.tokenEnvironment);
  if (tea.file && !tea.token.empty())
    return {tea.token,
            ok("token", fmt::format("from the tea login for {} in {}", host, *tea.file))};
  // A login that matches the host but holds no token ends the search here. Near misses would only
  // distract, since the right login was found and needs repair.
  if (tea.file) {
    return {"",
            failed("token", fmt::format("the tea login for {} in {} has no token", host, *tea.file),
                   tokenAdvice(options))};
  }
  if (!tea.nearMisses.empty()) {
    std::string logins;
    // Joins the names with a comma and a space between them: the separator is skipped while logins
    // is still empty, so two misses a and b give "a, b".
    for (const std::string &miss : tea.nearMisses)
      logins += (logins.empty() ? "" : ", ") + miss;
    return {"", failed("token",
                       fmt::format("no tea login matches {} (the host part of --forgejo-url): "
                                   "logins are matched by host name alone, exactly, and {} ({})",
                                   quote(host),
                                   tea.nearMisses.size() == 1 ? "one login nearly matches"
                                                              : "these logins nearly match",
                                   logins),
                       "set FORGEJO_TOKEN or --forgejo-token (a port or path in --forgejo-url "
                       "never matches a tea login)")};
  }
  return {"", failed("token", "no token found; set FORGEJO_TOKEN or configure tea",
                     tokenAdvice(options))};
}

// The token as `dispatcher run` finds it, and where it came from; the
// failure when there is none.
std::pair<std::string, CheckResult> findDoctorToken(const DoctorOptions &options,
                                                    const DoctorEnvironment &env) {
  // Filled in by the callback below, so that the place where the token was found, or the exact
  // reason it was not, survives the trip through findToken, whose error carries only text.
  CheckResult lookedUp;
  auto found = findToken(options.run, [&](std::string_view host) -> Result<std::string> {
    auto [token, check] = lookUpToken(host, options, env);
    lookedUp = check;
    if (!check.ok) return fail(check.detail);
    return token;
  });
  // The look-up runs only when no flag gave a token: its failure is its own.
  if (!found && !lookedUp.name.empty()) return {"", lookedUp};
  // The callback did not run, so the failure came from a token flag, before the look-up. The
  // advice is therefore about the token file.
  if (!found) {
    return {"", failed("token", found.error().message(),
                       "put the token on one line of the file and chmod 600 it")};
  }
  if (found->source == TokenSource::flag)
    return {found->token, ok("token", "from --forgejo-token")};
  if (found->source == TokenSource::file) {
    return {found->token, ok("token", "from --forgejo-token-file " + options.run.forgejoTokenFile)};
  }
  // Neither flag was the source, so the token came from the callback, and lookedUp already says
  // whether the environment or a tea login gave it.
  return {found->token, lookedUp};
}

// Binds the address, token, client and limits once, so the account and repository checks ask the
// same server in the same way.
forgejo::Api forgejoApi(const DoctorOptions &options, const DoctorEnvironment &env,
                        std::string token) {
  return {.base = forgejo::apiBaseFromUrl(options.run.forgejoUrl),
          .token = std::move(token),
          .http = env.http,
          .rule = forgejo::kLenientStatusRule,
          .timeout = env.timeout,
          .maxReplyBytes = net::kMaxReplyBytes};
}

CheckResult checkAccount(const forgejo::Api &api) {
  // Asks who the token belongs to. This tests the token itself, apart from whether its account may
  // see the repository, which is the next check.
  auto user = api.getJson("user");
  if (!user) {
    return failed("forgejo account", fmt::format("GET /api/v1/user: {}", user.error().message()),
                  "check the token: Forgejo must know it (and --forgejo-url must be your Forgejo)");
  }
  // Stays empty when the reply has no login. A server that answers this path with other JSON is
  // caught by the test below instead of passing as Forgejo.
  std::string login;
  ObjectReader(*user).field("login", login);
  if (login.empty()) {
    return failed("forgejo account", "GET /api/v1/user named no account",
                  "check that --forgejo-url is your Forgejo");
  }
  return ok("forgejo account", fmt::format("the token belongs to {}", displayText(login)));
}

CheckResult checkRepository(const forgejo::Api &api, const std::string &repo) {
  // The content of the reply is not looked at: that the request succeeds with this token is what
  // shows that the repository can be read.
  auto found = api.getJson("repos/" + repo);
  if (!found) {
    return failed("repository", fmt::format("{}: {}", repo, found.error().message()),
                  "check --repo (owner/name) and that the token's account can read it");
  }
  return ok("repository", fmt::format("{} is readable", repo));
}

// Who may start an agent: the rule of --allow-user, --min-permission and
// --ignore-user, with a warning when there is none.
CheckResult checkAuthors(const RunOptions &run) {
  const std::string name = "authors";
  // Built by the same kind of flags-to-policy step for all three flags together, so a bad
  // permission word fails here before the rule is described.
  auto policy = authorPolicyFromFlags(run.allowUsers, run.minPermission, run.ignoreUsers);
  if (!policy) {
    return failed(name, policy.error().message(),
                  "set --min-permission or QUARN_MIN_PERMISSION to read, write, admin or owner");
  }
  // Ignoring some users does not limit who else may command, so a policy with only ignored users
  // still lands here. It is a warning, because an open set-up is allowed, and the ignored names
  // are listed so that the user sees they were read.
  if (!policy->filters()) {
    std::string detail = "anyone who can comment may start an agent";
    if (!policy->ignoreUsers.empty()) {
      std::string ignored;
      for (const std::string &user : policy->ignoreUsers)
        ignored += (ignored.empty() ? "" : ",") + user;
      detail += fmt::format(" (ignored users={})", ignored);
    }
    return warned(name, detail,
                  "set --allow-user or --min-permission (QUARN_ALLOW_USERS, "
                  "QUARN_MIN_PERMISSION)");
  }
  std::string rule = describeAuthorPolicy(*policy);
  // The description is worded as a log line. Its 29-character prefix is cut because the check's
  // name already says "authors"; if the wording changes and the prefix is gone, the text is shown
  // whole.
  if (const std::string_view prefix = "dispatcher: /claude authors: "; rule.starts_with(prefix))
    rule.erase(0, prefix.size());
  return ok(name, rule);
}

// The relay doctor checks: --relay-url, else --relay, and the flag to fix.
struct RelayTarget {
  std::string url;
  std::string flags; // "--relay-url", or "--relay or QUARN_RELAY"
};

// The flag name travels with the URL so that the advice names the setting that was really used.
// With --relay-url given, telling the user to fix --relay would change nothing.
RelayTarget relayTarget(const DoctorOptions &options) {
  if (!options.relayUrl.empty()) return {options.relayUrl, "--relay-url"};
  return {options.run.relay, "--relay or QUARN_RELAY"};
}

// What the relay's /healthz told.
enum class RelayKind { unreachable, quarn, other };

// The service name a /healthz reply gives; empty when it gives none.
std::string serviceOf(const net::HttpResponse &reply, std::string &version) {
  // An empty result covers every case in which no service can be read: another status, a body that
  // is not JSON, a value that is not an object, or a missing member. version is written only when
  // the body gets as far as being read.
  if (reply.status != 200) return {};
  auto value = parseJson(reply.body);
  if (!value || !value->is_object()) return {};
  std::string service;
  ObjectReader(*value).field("service", service).field("version", version);
  return service;
}

// A quarn relay answers /healthz with its service name and version; any
// other answer is another relay's, which may speak the registration
// exchange too (a warning only).
std::pair<RelayKind, CheckResult> checkRelay(const RelayTarget &relay,
                                             const DoctorEnvironment &env) {
  const std::string url = relay.url + "/healthz";
  net::HttpRequest request{.method = "GET",
                           .url = url,
                           .headers = {},
                           .body = {},
                           .timeout = env.timeout,
                           .maxBodyBytes = net::kMaxReplyBytes};
  auto reply = env.http->send(request);
  // No HTTP reply at all is the one outcome that fails here. A reply of whatever kind shows that
  // something serves at the address.
  if (!reply) {
    return {RelayKind::unreachable,
            failed("relay",
                   fmt::format("{} does not answer: {}", relay.url, reply.error().message()),
                   fmt::format("check {}, and that the relay is up", relay.flags))};
  }
  std::string version;
  const std::string service = serviceOf(*reply, version);
  if (service == kQuarnRelayService) {
    return {RelayKind::quarn,
            ok("relay", version.empty() ? fmt::format("{} is a quarn relay", relay.url)
                                        : fmt::format("{} is a quarn relay (version {})", relay.url,
                                                      displayText(version)))};
  }
  // The status is looked at first because serviceOf also gives an empty name for a status other
  // than 200. Testing the name first would report a 404 as a plain answer and hide the status.
  std::string detail;
  if (reply->status != 200) {
    detail = fmt::format("{} answered HTTP {}: not a quarn relay", url, reply->status);
  } else if (!service.empty()) {
    detail = fmt::format("{} answers as {}, not as a quarn relay", url, quote(service));
  } else {
    detail = fmt::format("{} answers, but not as a quarn relay", url);
  }
  // ok stays set in this result, but the kind tells the caller not to go on to the registration
  // check.
  return {RelayKind::other,
          warned("relay", detail,
                 fmt::format("another relay serves if it speaks the registration exchange (its "
                             "registrations go unchecked); for quarn's own, start `quarn relay "
                             "run` or fix {}",
                             relay.flags))};
}

// The URL the dispatcher registers, without the token of its run: its
// advertised host, else this machine's LAN address.
Result<std::string> dispatcherWakeupUrl(const RunOptions &run, const DoctorEnvironment &env) {
  // The text built here is compared character by character with what the relay lists, so it must
  // have the same form as the URL the dispatcher registers: scheme, host, port and /wakeup, with
  // no query. A host name and an IP address of the same machine do not match.
  if (!run.advertiseHost.empty())
    return fmt::format("http://{}:{}/wakeup", run.advertiseHost, run.port);
  // The look-up is a replaceable function and may be unset; calling an empty std::function would
  // throw.
  if (!env.lanIP) return fail("detecting LAN IP: no way to list the interfaces");
  auto ip = env.lanIP();
  if (!ip) return failWrapped("detecting LAN IP", ip.error());
  return fmt::format("http://{}:{}/wakeup", *ip, run.port);
}

// A registration body from the relay's list, read leniently: members that
// are missing read as unset.
struct Listed {
  // The defaults carry meaning: issue 0 and an empty branch are what checkRegistration takes as
  // "every event", so an entry without these members reads as a wildcard.
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
  std::string url;
};

// The URL without its query (which carries the token of the dispatcher's
// run, or the relay's mask of it).
std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

// The relay's registrations, from its JSON array of registration bodies.
Result<std::vector<Listed>> readRegistrationList(std::string_view body) {
  QUARN_TRY(value, parseJson(body));
  if (!value.is_array()) return fail("expected a JSON array, got {}", jsonTypeName(value));
  std::vector<Listed> out;
  for (const Json &entry : value) {
    Listed listed;
    ObjectReader reader(entry);
    reader.field("repo", listed.repo)
        .field("issue", listed.issue)
        .field("branch", listed.branch)
        .field("url", listed.url);
    // One entry that cannot be read fails the whole list. Leaving it out instead could lead to a
    // report that the dispatcher is not registered when its entry was merely unreadable.
    if (auto read = reader.finish(); !read) return fail(std::move(read.error()));
    out.push_back(std::move(listed));
  }
  return out;
}

constexpr char kRegistrationCheck[] = "relay registration";

// The relay's registrations, asked for with the key when there is one; or
// the check's result when they cannot be had.
std::variant<std::vector<Listed>, CheckResult>
askRegistrations(const RelayTarget &relay, const std::string &key, const DoctorEnvironment &env) {
  // Gives back either the list or a finished result, so the caller passes on a failure unchanged
  // and only has to judge a list that was really read.
  const std::string url = relay.url + "/registrations";
  net::HttpRequest request{.method = "GET",
                           .url = url,
                           .headers = {},
                           .body = {},
                           .timeout = env.timeout,
                           .maxBodyBytes = kMaxRegistrationsReplyBytes};
  // In a header, never in the URL: errors show the URL.
  if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + key);
  auto reply = env.http->send(request);
  if (!reply) {
    return failed(kRegistrationCheck,
                  fmt::format("{} does not answer: {}", url, reply.error().message()),
                  "check that the relay is up");
  }
  // The same status means two things. With a key sent, the key was wrong, which is a failure to
  // fix; without one, the relay merely keeps its list private, so the check below warns that
  // nothing was verified.
  if (reply->status == 401 && !key.empty()) {
    return failed(kRegistrationCheck,
                  fmt::format("the relay refused the key ({} answered HTTP 401)", url),
                  "give doctor the key the relay runs with (--key-file or QUARN_KEY_FILE)");
  }
  if (reply->status == 401) {
    return warned(kRegistrationCheck,
                  "not checked: the relay lists its registrations only to a request with its key",
                  "give doctor the key (--key-file or QUARN_KEY_FILE) to check that the "
                  "dispatcher's registration stands");
  }
  // Comes after both 401 cases, which would otherwise end here with advice about the relay's log
  // instead of the key.
  if (reply->status != 200) {
    return failed(kRegistrationCheck,
                  net::statusErrorText(reply->status, reply->body, url + " answered ",
                                       net::BodyShown::firstKiB),
                  "check the relay's log");
  }
  auto listed = readRegistrationList(reply->body);
  if (!listed) {
    return failed(
        kRegistrationCheck,
        fmt::format("{} answered no list of registrations: {}", url, listed.error().message()),
        fmt::format("check that {} is a quarn relay", relay.url));
  }
  return std::move(*listed);
}

// Asks the relay for its registrations, with the key when there is one,
// and looks for the dispatcher's wildcard registration: the repository,
// no issue, no branch, its own /wakeup URL (with or without a query).
CheckResult checkRegistration(const DoctorOptions &options, const RelayTarget &relay,
                              const std::string &key, const DoctorEnvironment &env) {
  const RunOptions &run = options.run;
  // Settled before the relay is asked: without knowing its own URL, doctor could not recognise the
  // entry in the list.
  auto wanted = dispatcherWakeupUrl(run, env);
  if (!wanted) {
    return failed(kRegistrationCheck,
                  fmt::format("cannot tell the dispatcher's URL: {}", wanted.error().message()),
                  "set --advertise-host to the address the relay reaches the dispatcher on");
  }
  auto asked = askRegistrations(relay, key, env);
  // A CheckResult in the variant means that there is no list to search, and it becomes this
  // check's answer as it stands.
  if (auto *result = std::get_if<CheckResult>(&asked)) return std::move(*result);
  std::vector<std::string> others; // the repository's other wildcard URLs
  for (const Listed &r : std::get<std::vector<Listed>>(asked)) {
    // Entries for another repository, for a single issue or for a branch are passed over. They may
    // be valid registrations, but they do not bring the dispatcher every event of its repository.
    if (r.repo != run.repo || r.issue != 0 || !r.branch.empty()) continue;
    if (withoutQuery(r.url) == *wanted) {
      return ok(kRegistrationCheck,
                fmt::format("the dispatcher's registration stands (repo {}, every event, url {})",
                            run.repo, *wanted));
    }
    // Kept only to explain a failure. A wildcard entry with another host or port usually points to
    // a changed address, and the query is cut so that its token is not printed.
    others.push_back(displayText(withoutQuery(r.url)));
  }
  std::string detail = fmt::format("no registration of {} for every event to {} at {}", run.repo,
                                   *wanted, relay.url);
  if (!others.empty()) {
    std::string list;
    for (const std::string &other : others)
      list += (list.empty() ? "" : ", ") + other;
    detail += fmt::format(" (its registrations for every event go to {})", list);
  }
  return failed(kRegistrationCheck, detail,
                "start `quarn dispatcher run`, or check --advertise-host/--port");
}

// The relay, and with a quarn relay the dispatcher's registration with it.
// The key, when there is one, goes to the relay alone, and no line shows
// it (a reply may echo it).
void checkRelayAndRegistration(const DoctorOptions &options, const DoctorEnvironment &env,
                               std::vector<CheckResult> &checks) {
  const RelayTarget relay = relayTarget(options);
  auto [kind, relayCheck] = checkRelay(relay, env);
  checks.push_back(std::move(relayCheck));
  // A relay that is down or of another kind gets no further request, so the key is neither read
  // here nor sent to a service that did not give the expected name.
  if (kind != RelayKind::quarn) return;
  auto key = readKey(options.run.keyFile);
  if (!key) {
    // A warning only, because the key file has a line of its own later that fails for the same
    // reason; failing here too would count one fault twice.
    checks.push_back(warned(kRegistrationCheck, "not checked: the key file cannot be read",
                            "fix --key-file (see the key file line)"));
    return;
  }
  CheckResult registration = checkRegistration(options, relay, *key, env);
  // The detail can quote the body of the relay's reply, so the key is taken out before the result
  // is stored and can be printed.
  registration.detail = redact(registration.detail, *key);
  checks.push_back(std::move(registration));
}

// The identity check dispatching makes, without a key: doctor sends the
// key nowhere.
CheckResult checkSlot(const SlotConfig &slot, const DoctorEnvironment &env) {
  const std::string name = "slot " + slot.Name;
  // The check returns the status, the reported name and the verdict apart, which lets the tests
  // below tell a silent listener from a wrong status and from a wrong name.
  const SlotIdentityCheck check = checkSlotIdentity(*env.http, slot, env.timeout, "");
  if (check.status == 0 && !check.verdict) {
    const Error &error = check.verdict.error().error;
    // The cause, when there is one, is shown in place of the outer error, since the slot's URL is
    // already in this line.
    const Error &why = error.cause() != nullptr ? *error.cause() : error;
    return failed(name, fmt::format("{}/healthz does not answer: {}", slot.URL, why.message()),
                  "start the wakeup listener in that slot (quarn agent wakeup), or fix its URL");
  }
  // Tested before the name, because a name means something only in a reply with status 200.
  if (check.status != 200) {
    return failed(name, fmt::format("{}/healthz answered HTTP {}", slot.URL, check.status),
                  "check that the URL is the slot's wakeup listener");
  }
  // A listener may leave its name out, and this counts as a pass, but the line says so, because
  // nothing then shows that the right slot was reached.
  if (check.reported.empty())
    return ok(name, fmt::format("{} answers (it reports no name)", slot.URL));
  // For example, with slot-1 configured and slot-2 reported, the check fails and advises a --slot
  // flag that names slot-2 with the same URL. Two swapped URLs show up in this way on both slots.
  if (check.reported != slot.Name) {
    return failed(
        name,
        fmt::format("the listener at {} reports the name {}", slot.URL, quote(check.reported)),
        fmt::format("name the slot as it reports itself: --slot {}={}", displayText(check.reported),
                    slot.URL));
  }
  return ok(name, fmt::format("{} answers as {}", slot.URL, slot.Name));
}

// The key file as the services read it: what they refuse fails here.
CheckResult checkKeyFile(const std::string &path) {
  const std::string name = "key file";
  // Only success matters here and the key itself is dropped. The file is read again because the
  // relay part reads it only for a relay of the expected kind, while a bad key file must be
  // reported in either case.
  if (auto key = readKey(path); !key) {
    return failed(name, key.error().message(),
                  "write a key of at least 16 characters on one line of the file and chmod 600 "
                  "it, or fix --key-file");
  }
  return ok(name, fmt::format("{} is readable by its owner only", path));
}

// Looks at the file and its directory only: nothing is opened, so a running
// dispatcher's file is neither held nor changed.
CheckResult checkStateFile(const std::string &path) {
  const std::string name = "state file";
  // The directory's conditions come first, for a file that exists as well as for one still to be
  // created.
  if (auto place = checkStateFilePlace(path); !place) {
    return failed(name, place.error().message(),
                  "keep the state file in a directory of the service's user that only it can "
                  "write to, or fix --state-file");
  }
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link. A link to a missing target
  // therefore counts as existing, and then fails the access test, which does follow it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
      return failed(name,
                    fmt::format("{} cannot be opened for writing: {}", path, std::strerror(errno)),
                    "give the service's user write access to it, or fix --state-file");
    }
    return ok(name, fmt::format("{} can be read and written", path));
  }
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has no parent path. For "state.db" the directory looked at is the current
  // one.
  if (dir.empty()) dir = ".";
  // Creating a file takes both write and search permission on its directory, so both are asked
  // for.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return failed(name,
                  fmt::format("{} does not exist and cannot be created in {}: {}", path,
                              dir.string(), std::strerror(errno)),
                  "create the directory, or fix --state-file");
  }
  return ok(name, fmt::format("{} will be created in {}", path, dir.string()));
}

} // namespace

std::string formatCheck(const CheckResult &check) {
  // The three labels fill the same width, "ok" being padded with extra blanks, so that the names
  // line up below each other. A plain pass shows no arrow, as it has no advice to give.
  if (check.ok && check.warning)
    return fmt::format("warn {}: {} → {}", check.name, check.detail, check.fix);
  if (check.ok) return fmt::format("ok   {}: {}", check.name, check.detail);
  return fmt::format("FAIL {}: {} → {}", check.name, check.detail, check.fix);
}

// The order of the results is the order of the printed lines. With usable URLs, a token, a relay
// of the expected kind, two slots that answer and no files given there are ten: two URLs, token,
// account, repository, authors, relay, registration and two slots.
std::vector<CheckResult> runDoctorChecks(const DoctorOptions &options,
                                         const DoctorEnvironment &env) {
  std::vector<CheckResult> checks;
  const RunOptions &run = options.run;
  // A URL that fails its check is not tried: a placeholder host would only
  // add a name lookup that fails.
  checks.push_back(checkUrl("relay URL", relayTarget(options).url,
                            fmt::format("set {} to your relay", relayTarget(options).flags)));
  // Must be read straight after the push: back() would mean another check as soon as one more is
  // added.
  const bool relayUsable = checks.back().ok;
  checks.push_back(checkUrl("forgejo URL", run.forgejoUrl,
                            "set --forgejo-url or QUARN_FORGEJO_URL to your Forgejo"));
  const bool forgejoUsable = checks.back().ok;

  // Looked up even when the Forgejo URL failed, so that a missing token is reported in the same
  // run.
  auto [token, tokenCheck] = findDoctorToken(options, env);
  checks.push_back(tokenCheck);
  // Both are needed. Without a token the two requests would only repeat the failure above, and
  // with a bad URL there is no server to ask.
  if (tokenCheck.ok && forgejoUsable) {
    const forgejo::Api api = forgejoApi(options, env, token);
    checks.push_back(checkAccount(api));
    checks.push_back(checkRepository(api, run.repo));
  }
  checks.push_back(checkAuthors(run));
  if (relayUsable) checkRelayAndRegistration(options, env, checks);

  auto slots = parseSlotFlags(run.slots);
  // A flag that cannot be parsed and a list without entries are told apart, since the first needs
  // its form corrected and the second needs a flag added.
  if (!slots) {
    checks.push_back(failed("slots", slots.error().message(), "write each --slot as name=URL"));
  } else if (slots->empty()) {
    checks.push_back(failed("slots", "at least one --slot is required",
                            "add --slot name=URL for each agent slot"));
  } else {
    for (const SlotConfig &slot : *slots) {
      const CheckResult url = checkUrl("slot " + slot.Name + " URL", slot.URL,
                                       "write the slot as --slot name=http://host:port");
      // A slot's URL gets a line only when it is bad; a good one goes straight to the identity
      // check, so each slot has one line. A bad slot is skipped and the rest are still checked.
      if (!url.ok) {
        checks.push_back(url);
        continue;
      }
      checks.push_back(checkSlot(slot, env));
    }
  }
  // The two files are optional, so when their flags are unset they leave no line at all and do not
  // add to the total.
  if (!options.run.keyFile.empty()) checks.push_back(checkKeyFile(options.run.keyFile));
  if (!options.run.stateFile.empty()) checks.push_back(checkStateFile(options.run.stateFile));
  return checks;
}

Result<void> runDoctor(const DoctorOptions &options, const DoctorEnvironment &env,
                       std::ostream &out) {
  const auto checks = runDoctorChecks(options, env);
  std::size_t failures = 0;
  for (const CheckResult &check : checks) {
    out << formatCheck(check) << '\n';
    // Warnings have ok set and are left out of the count, so a run with nothing worse than
    // warnings succeeds.
    if (!check.ok) ++failures;
  }
  // Flushed before the outcome is returned, so the lines are out ahead of whatever the caller
  // prints about the error.
  out << std::flush;
  if (failures == 0) return {};
  // With one failure among ten results this reads "1 of 10 checks failed". The total counts the
  // lines printed, so it changes with the checks that were skipped.
  return fail("{} of {} checks failed", failures, checks.size());
}

std::unique_ptr<cli::Command> newDoctorCommand() {
  // Shared with the callback, because the flags point into this object and it has to outlive this
  // function.
  auto options = std::make_shared<DoctorOptions>();
  auto command = std::make_unique<cli::Command>(
      "doctor", "Check the dispatcher's set-up: token, repository, relay, slots and files",
      "Takes the flags and environment of `quarn dispatcher run` and checks, one line\n"
      "each: the URLs, the Forgejo token (and where it was found), that Forgejo knows\n"
      "it, that the repository is readable, who may start an agent (a warning when\n"
      "anyone who can comment may), that the relay is a quarn relay (a warning when\n"
      "it is another) and that the dispatcher's registration with it stands (asked\n"
      "with the key when one is given), that each slot's listener answers with the\n"
      "slot's own name, and the key and state files when given. The key goes to the\n"
      "relay only. Exits 1 when any check fails.\n"
      "\n"
      "Examples:\n"
      "  quarn doctor --slot quarn-slot-1=http://127.0.0.1:19999\n"
      "  quarn doctor --relay-url http://relay.lan:18080 --slot "
      "quarn-slot-1=http://127.0.0.1:19999");
  addRunFlags(*command, options->run);
  command->addStringFlag("relay-url", &options->relayUrl, "",
                         "relay base URL to check (default: --relay)");
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) {
    // The real client, token sources and interface look-up are joined only when the command runs.
    // The checks see them through env alone, so a caller can put others in their place.
    DoctorEnvironment env;
    env.http = &net::defaultHttpClient();
    env.tokenEnvironment = forgejo::processTokenEnvironment();
    env.lanIP = [] { return net::lanIP(); };
    return runDoctor(*options, env, self.out());
  });
  return command;
}

} // namespace quarn::dispatcher

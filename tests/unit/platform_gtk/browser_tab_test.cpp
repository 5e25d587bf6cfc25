// The rules behind the windows that show the service: which key press is which browser key,
// the zoom steps, the permission answers per origin and kind (and the dismissals that end the
// asking), the prompt's question and the site it names, and the spelling languages against
// the engine's real dictionaries.
#include <gtest/gtest.h>

#include "platform/gtk/hosted_page/browser_keys.h"
#include "platform/gtk/hosted_page/permission_prompts.h"
#include "platform/gtk/hosted_page/spell_checking.h"

namespace plumora::gtk {
namespace {

TEST(BrowserKeys, MapKeyPressesToTheirActions) {
  constexpr auto ctrl = GDK_CONTROL_MASK;
  constexpr auto shift = GDK_SHIFT_MASK;
  constexpr auto alt = GDK_MOD1_MASK;
  constexpr auto caps = GDK_LOCK_MASK;
  constexpr auto num = GDK_MOD2_MASK;  // Num Lock on X11
  const struct {
    guint keyval;
    int state;
    BrowserAction action;
  } cases[] = {
      {GDK_KEY_F5, 0, BrowserAction::Reload},
      {GDK_KEY_F5, num, BrowserAction::Reload},
      {GDK_KEY_F5, shift, BrowserAction::None},
      {GDK_KEY_F5, ctrl, BrowserAction::None},
      {GDK_KEY_r, ctrl, BrowserAction::Reload},
      {GDK_KEY_R, ctrl | caps, BrowserAction::Reload},  // Caps Lock gives the capital
      {GDK_KEY_R, ctrl | shift, BrowserAction::None},
      {GDK_KEY_r, 0, BrowserAction::None},
      {GDK_KEY_r, ctrl | alt, BrowserAction::None},
      {GDK_KEY_r, ctrl | GDK_SUPER_MASK, BrowserAction::None},
      // "+" needs Shift on many layouts; "=" is the same key without it.
      {GDK_KEY_plus, ctrl | shift, BrowserAction::ZoomIn},
      {GDK_KEY_equal, ctrl, BrowserAction::ZoomIn},
      {GDK_KEY_KP_Add, ctrl | num, BrowserAction::ZoomIn},
      {GDK_KEY_minus, ctrl, BrowserAction::ZoomOut},
      {GDK_KEY_KP_Subtract, ctrl, BrowserAction::ZoomOut},
      {GDK_KEY_minus, 0, BrowserAction::None},
      {GDK_KEY_0, ctrl, BrowserAction::ZoomReset},
      {GDK_KEY_KP_0, ctrl | num, BrowserAction::ZoomReset},
      {GDK_KEY_KP_Insert, ctrl, BrowserAction::ZoomReset},  // keypad 0 without Num Lock
      {GDK_KEY_p, ctrl, BrowserAction::Print},
      {GDK_KEY_p, ctrl | shift, BrowserAction::None},
      {GDK_KEY_f, ctrl, BrowserAction::Find},
      {GDK_KEY_F, ctrl | caps, BrowserAction::Find},
      {GDK_KEY_Left, alt, BrowserAction::Back},
      {GDK_KEY_KP_Left, alt, BrowserAction::Back},
      {GDK_KEY_Right, alt, BrowserAction::Forward},
      {GDK_KEY_Left, 0, BrowserAction::None},
      {GDK_KEY_Left, ctrl, BrowserAction::None},
      {GDK_KEY_Left, alt | shift, BrowserAction::None},
      {GDK_KEY_Left, alt | ctrl, BrowserAction::None},
      {GDK_KEY_Escape, 0, BrowserAction::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_key_action(c.keyval, static_cast<GdkModifierType>(c.state)), c.action)
        << gdk_keyval_name(c.keyval) << " with state " << c.state;
  }
}

TEST(BrowserKeys, ZoomMovesAlongTheStepsAndStopsAtTheEnds) {
  const struct {
    double level;
    BrowserAction zoom;
    double next;
  } cases[] = {
      {1.0, BrowserAction::ZoomIn, 1.1},    {1.0, BrowserAction::ZoomOut, 0.9},
      {0.9, BrowserAction::ZoomIn, 1.0},    {0.67, BrowserAction::ZoomOut, 0.5},
      {5.0, BrowserAction::ZoomIn, 5.0},    {0.25, BrowserAction::ZoomOut, 0.25},
      {1.05, BrowserAction::ZoomIn, 1.1},   {1.05, BrowserAction::ZoomOut, 1.0},
      {9.0, BrowserAction::ZoomOut, 5.0},   {0.1, BrowserAction::ZoomIn, 0.25},
      {2.5, BrowserAction::ZoomReset, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(next_zoom_level(c.level, c.zoom), c.next)
        << c.level << " zoom " << static_cast<int>(c.zoom);
  }
  // Steps from a level a float's rounding left just off a step still move a whole step.
  EXPECT_DOUBLE_EQ(next_zoom_level(1.1 - 1e-9, BrowserAction::ZoomIn), 1.25);
}

TEST(PermissionAnswers, AskOnceForEachKindAndOriginThenKeepTheAnswer) {
  using K = PermissionKind;
  using V = PermissionVerdict;
  const std::string service = "https://www.plumora.com";
  PermissionAnswers answers;
  answers.given[{service, K::Camera}] = true;
  answers.given[{service, K::Location}] = false;
  answers.given[{"https://live.plumora.cn", K::Microphone}] = true;

  const struct {
    const char* name;
    bool is_service;
    std::string origin;
    std::vector<K> kinds;
    V verdict;
    std::vector<K> ask;
  } cases[] = {
      {"another site never asks", false, "https://www.example.com", {K::Clipboard}, V::Deny, {}},
      {"even one answered before", false, service, {K::Camera}, V::Deny, {}},
      {"no page yet", true, "", {K::Location}, V::Deny, {}},
      {"allowed before", true, service, {K::Camera}, V::Allow, {}},
      {"refused before", true, service, {K::Location}, V::Deny, {}},
      {"not asked yet", true, service, {K::Clipboard}, V::Ask, {K::Clipboard}},
      {"only the new part is asked",
       true,
       service,
       {K::Camera, K::Microphone},
       V::Ask,
       {K::Microphone}},
      {"a refused part refuses all", true, service, {K::Location, K::Clipboard}, V::Deny, {}},
      {"another origin's answer", true, service, {K::Microphone}, V::Ask, {K::Microphone}},
  };
  for (const auto& c : cases) {
    PermissionDecision decision = decide_permission(answers, c.is_service, c.origin, c.kinds);
    EXPECT_EQ(decision.verdict, c.verdict) << c.name;
    EXPECT_EQ(decision.ask, c.ask) << c.name;
  }
}

// Each case a history of how earlier questions about the location from one origin ended,
// and what the next request of that origin gets.
TEST(PermissionAnswers, ThreeDismissalsRefuseForTheRunAndAGonePageLeavesNoTrace) {
  using E = PromptEnd;
  using V = PermissionVerdict;
  const std::string site = "https://www.plumora.com";
  const struct {
    const char* name;
    std::vector<E> ends;
    V verdict;
  } cases[] = {
      {"never asked", {}, V::Ask},
      {"dismissed twice", {E::Dismissed, E::Dismissed}, V::Ask},
      {"dismissed three times", {E::Dismissed, E::Dismissed, E::Dismissed}, V::Deny},
      {"pages gone are not dismissals",
       {E::PageGone, E::PageGone, E::PageGone, E::PageGone, E::Dismissed, E::Dismissed},
       V::Ask},
      {"a page gone keeps no answer", {E::PageGone}, V::Ask},
      {"allowed after two dismissals", {E::Dismissed, E::Dismissed, E::Allowed}, V::Allow},
      {"refused", {E::Refused}, V::Deny},
  };
  for (const auto& c : cases) {
    PermissionAnswers answers;
    for (E end : c.ends) record_prompt_end(answers, site, {PermissionKind::Location}, end);
    EXPECT_EQ(decide_permission(answers, true, site, {PermissionKind::Location}).verdict, c.verdict)
        << c.name;
    // Per site and kind: another kind, or the same kind of another origin, is still asked.
    EXPECT_EQ(decide_permission(answers, true, site, {PermissionKind::Camera}).verdict, V::Ask)
        << c.name;
    EXPECT_EQ(
        decide_permission(answers, true, "https://live.plumora.cn", {PermissionKind::Location})
            .verdict,
        V::Ask)
        << c.name;
  }
  // A question about two kinds counts a dismissal for each; one refused kind refuses both.
  PermissionAnswers answers;
  for (int i = 0; i < DISMISSALS_BEFORE_REFUSAL; ++i) {
    record_prompt_end(answers, site, {PermissionKind::Camera, PermissionKind::Microphone},
                      E::Dismissed);
  }
  EXPECT_EQ(decide_permission(answers, true, site, {PermissionKind::Microphone}).verdict, V::Deny);
  EXPECT_EQ(
      decide_permission(answers, true, site, {PermissionKind::Microphone, PermissionKind::Location})
          .verdict,
      V::Deny);
}

TEST(PermissionPrompt, NamesTheSiteAndWhatItAsksFor) {
  using K = PermissionKind;
  EXPECT_EQ(permission_question("www.plumora.com", {K::Location}),
            "www.plumora.com 请求使用你的位置信息。");
  EXPECT_EQ(permission_question("www.plumora.com", {K::Camera, K::Microphone}),
            "www.plumora.com 请求使用你的摄像头和麦克风。");
  EXPECT_EQ(permission_question("www.plumora.com", {K::Camera, K::Microphone, K::Clipboard}),
            "www.plumora.com 请求使用你的摄像头、麦克风和剪贴板。");

  // The origin, as the answers are kept, and the site as the question names it: the scheme
  // only when it is not https, a port only when it is not the scheme's default, a path never.
  const struct {
    const char* page;
    const char* origin;
    const char* site;
  } pages[] = {
      {"https://www.plumora.com:443/new-web/live?id=1", "https://www.plumora.com",
       "www.plumora.com"},
      {"https://www.plumora.com:8443/x", "https://www.plumora.com:8443", "www.plumora.com:8443"},
      {"http://web.plumora.localhost:19180/new-web/userlogin", "http://web.plumora.localhost:19180",
       "http://web.plumora.localhost:19180"},
      {"http://www.plumora.com/x", "http://www.plumora.com", "http://www.plumora.com"},
      {"HTTPS://Live.Plumora.CN/x", "https://live.plumora.cn", "live.plumora.cn"},
      {"https://user:secret@www.plumora.com/x", "https://www.plumora.com", "www.plumora.com"},
      {"https://xn--fiqs8s.plumora.com/", "https://xn--fiqs8s.plumora.com",
       "xn--fiqs8s.plumora.com"},
      {"http://[::1]:18080/x", "http://[::1]:18080", "http://[::1]:18080"},
  };
  for (const auto& p : pages) {
    auto url = parse_url_text(p.page);
    ASSERT_TRUE(url) << p.page;
    EXPECT_EQ(origin_of(*url), p.origin) << p.page;
    EXPECT_EQ(site_name(*url), p.site) << p.page;
  }
}

TEST(SpellChecking, TriesTheDesktopsLanguagesInOrderWithoutCodeSetsOrC) {
  const char* const names[] = {"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh",
                               "en_US.UTF-8", "en_US", "en",       "de_DE@euro",
                               "C",           "POSIX", nullptr};
  EXPECT_EQ(spelling_language_candidates(names),
            (std::vector<std::string>{"zh_CN", "zh", "en_US", "en", "de_DE"}));
  const char* const plain[] = {"C.UTF-8", "C", nullptr};
  EXPECT_TRUE(spelling_language_candidates(plain).empty());
}

// Against the engine's spell checker and the dictionaries installed (hunspell-en-us, no
// Chinese one): each context takes the languages it has a dictionary for, or none.
TEST(SpellChecking, UsesTheLanguagesWithADictionaryOrNone) {
  const struct {
    std::vector<const char*> names;
    std::vector<std::string> in_use;
  } cases[] = {
      {{"zh_CN.UTF-8", "zh_CN", "zh", "en_US.UTF-8", "en_US", "en", "C", nullptr}, {"en_US"}},
      {{"zh_CN.UTF-8", "zh_CN", "zh", "C", nullptr}, {}},
      {{"C.UTF-8", "C", nullptr}, {}},
  };
  for (const auto& c : cases) {
    WebKitWebContext* context = webkit_web_context_new();
    EXPECT_EQ(enable_spell_checking(context, c.names.data()), c.in_use) << c.names[0];
    EXPECT_EQ(webkit_web_context_get_spell_checking_enabled(context) != FALSE, !c.in_use.empty())
        << c.names[0];
    // Once per context: a later window's call changes nothing.
    const char* const other[] = {"C", nullptr};
    EXPECT_EQ(enable_spell_checking(context, other), c.in_use) << c.names[0];
    g_object_unref(context);
  }
}

}  // namespace
}  // namespace plumora::gtk

// Program 0's game patches: the extras of the "Velmora's Box" menu unlocked on request, the boot
// logos skipped with a press, the extras menu's start of the older game (program 1) or its cancel
// in a build without it, and a log of the game's difficulty words.
#include <SDL2/SDL.h>

#include <atomic>

#include "app/input.h"
#include "app/input_guest.h"
#include "app/patches.h"
#include "app/settings.h"
#include "guest/guest_state.h"
#include "guest/program_table.h"
#include "guest/report.h"
#include "guest/stand_in.h"

namespace {

enum : uint32_t {
  EXTRAS_VA = 0x0309B0,
  LOGO_CARD = 0x1A0,        // the boot-logo sequence's current card
  LOGO_STATE = 0x10,        // 2 while a card is showing
  LOGO_CARDS = 3,
  CARD_OBJECT = 0x24,       // the card's object in its entry, the object's timer at +0x50
  CARD_TIMER = 0x50,
  TIMER_END = 8,            // the word that ends the card when it holds the card's length
  EXTRAS_MENU = 0x474058,   // the extras menu object
  MENU_CHOICE = 2004,       // i32 choice: -2 start the older game, 9 back to the menu
  CHOICE_START_TS1 = (uint32_t)-2,
  CHOICE_BACK = 9,
  DIFFICULTY = 0x342778,
  DIFFICULTY_OFFSET = 0x342788,
  GAME_REGION = 0x34278C,
};

const uint32_t card_entry[LOGO_CARDS] = {0x34, 0x38, 0x3C};
const uint32_t card_length[LOGO_CARDS] = {0x314D88, 0x314D88, 0x315150};  // guest words copied to end a card

const StandInHook extras_row = {"patch_extras_unlocked", {EXTRAS_VA, 0}, STAND_IN_ARGS_UNKNOWN};
ReportCounter extras_missing[2];

void log_missing(const char *name) { SDL_Log("kavo: %s has no translation of the routine it wraps", name); }

std::atomic<PatchPressSource> press_source{nullptr};
bool logo_latch = false;
uint32_t seen_difficulty[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

template <int Program>
bool pressed(void) {
  PatchPressSource s = press_source.load();
  return s ? s() : input_any_button_pressed<Program>();
}

}  // namespace

void patch_set_press_source(PatchPressSource source) { press_source.store(source); }

void patch_reset(void) {
  logo_latch = false;
  for (uint32_t &v : seen_difficulty) v = 0xFFFFFFFF;
  for (ReportCounter &r : extras_missing) report_reset(&r);
}

template <int Program>
void patch_extras_unlocked(void) {
  stand_in_hook<Program>(&extras_row, &extras_missing[Program], log_missing);
  if (Program == 0 && settings_get()->unlock_box) guest_state().eax = 1;
}

template <int Program>
void patch_skip_logos(void) {
  if (Program != 0 || !settings_get()->skip_logos) return;
  uint32_t self = guest_state().ecx;
  uint32_t card = input_guest_u32(self + LOGO_CARD);
  if (card >= LOGO_CARDS) {
    logo_latch = false;
    return;
  }
  if (!logo_latch) {
    if (!pressed<Program>()) return;
    logo_latch = true;
    SDL_Log("intro: logos skipped from card %u", card);
  }
  if (input_guest_u32(self + LOGO_STATE) != 2) return;
  uint32_t a = input_guest_u32(self + card_entry[card]);
  if (!a) return;
  uint32_t b = input_guest_u32(a + CARD_OBJECT);
  if (!b) return;
  uint32_t c = input_guest_u32(b + CARD_TIMER);
  if (!c) return;
  input_guest_put_u32(c + TIMER_END, input_guest_u32(card_length[card]));
}

template <int Program>
void patch_launch_ts1(void) {
  if (Program != 0) return;
  uint32_t menu = input_guest_u32(EXTRAS_MENU);
  if (!menu || input_guest_u32(menu + MENU_CHOICE) != CHOICE_START_TS1) return;
  if (program_expected_digest(1)) {
    SDL_Log("launch: Velmora's Box starts TESSARIN (d:\\ts1.xbe)");
    return;
  }
  SDL_Log("launch: TESSARIN (d:\\ts1.xbe) is not in this build; back to the main menu");
  input_guest_put_u32(menu + MENU_CHOICE, CHOICE_BACK);
}

void patch_log_difficulty(void) {
  if (program_current() != 0) return;
  uint32_t now[3] = {input_guest_u32(DIFFICULTY), input_guest_u32(DIFFICULTY_OFFSET), input_guest_u32(GAME_REGION)};
  if (now[0] == seen_difficulty[0] && now[1] == seen_difficulty[1] && now[2] == seen_difficulty[2]) return;
  for (int i = 0; i < 3; i++) seen_difficulty[i] = now[i];
  int64_t read_at = (int64_t)now[0] - (int64_t)now[1];
  SDL_Log("kavo: difficulty %u, offset %u (game region %u): its tables are read at %d", now[0], now[1], now[2],
          read_at < 1 ? 0 : (int)read_at);
}

#define GAME_PATCHES_PROGRAM(P)                 \
  template void patch_extras_unlocked<P>(void); \
  template void patch_skip_logos<P>(void);      \
  template void patch_launch_ts1<P>(void);
GAME_PATCHES_PROGRAM(0)
GAME_PATCHES_PROGRAM(1)

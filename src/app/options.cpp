// The command line: fixed options, one-run setting overrides and the help text.
#include <SDL2/SDL.h>

#include <cstring>

#include "app/settings.h"
#include "app/startup.h"

const char *const startup_help_text =
    "Kavo Recomp 0.1.16\n"
    "\n"
    "  --boot              play at once, without the launcher\n"
    "  --ts1               play the original Tessarin at once\n"
    "  --game-dir DIR      the game files in DIR, for this run\n"
    "  --import-iso FILE   import a disc image as the game files, then exit\n"
    "  --check             check the game files, then exit\n"
    "  --setup             the launcher, on choosing the game files\n"
    "  --log FILE          write the log into FILE\n"
    "\n"
    "Any setting, for this run only (not saved): --NAME VALUE or --NAME=VALUE\n"
    "  --scale 1-8 (or 1.5x...)   --msaa 1|2|4|8      --fxaa 0|1\n"
    "  --anisotropy 1|2|4|8|16    --bloom off|low|high\n"
    "  --aspect 4:3|16:9|21:9     --hud-edges 0|1     --fit bars|stretch|zoom\n"
    "  --movie-fit original|bars|stretch|zoom         --soft-filter 0|1\n"
    "  --fullscreen 0|1           --vsync on|off|fast --frame-rate 60|30\n"
    "  --shadows high|low         --show-fps 0|1\n"
    "  --frame-interp 0|1         --lsfg-multiplier 1-4  --lsfg-performance 0|1\n"
    "  --gpu-vertex 0|1           --gpu-fixed 0|1\n"
    "  --picture-crt 0|1          --picture-brightness -50..50\n"
    "  --picture-contrast 50..150 --picture-gamma 50..200  --picture-saturation 0..200\n"
    "  --output stereo|headphones|5.1   --audio-hrtf 0|1   --volume 0-100\n"
    "  --mouse-aim 0|1|2          --mouse-speed 10-400   --rumble 0-100\n"
    "  --dual-stick 0|1\n"
    "  --save-file 1|2|3          --skip-logos 0|1    --skip-launcher 0|1\n"
    "  --unlock-box 0|1\n"
    "The names are those in kavorecomp.ini (dashes or underscores).\n"
    "Example: KavoRecomp --boot --scale 4 --msaa 4 --aspect 16:9\n";

static bool report_unknown(const char *format, const char *what) {
  char text[300];
  SDL_snprintf(text, sizeof text, format, what);
  show_message("Kavo Recomp", text);
  return false;
}

// An option that takes a value; it does so only when a next argument exists.
static bool take_value(int argc, char **argv, int *i, const char *option, const char **out) {
  if (strcmp(argv[*i], option) != 0 || *i + 1 >= argc) return false;
  *out = argv[++*i];
  return true;
}

// Options naming a file or folder that the player may well give without one: the last argument
// then says what it lacks rather than being taken for an unknown setting.
struct MissingValue {
  const char *option, *text;
};
static const MissingValue missing_values[] = {
    {"--game-dir", "--game-dir needs a folder\n"},
    {"--import-iso", "--import-iso needs a disc image file\n"},
};

bool parse_options(int argc, char **argv, Options *opt) {
  memset(opt, 0, sizeof *opt);
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (i + 1 == argc) {
      for (const MissingValue &m : missing_values) {
        if (strcmp(arg, m.option) != 0) continue;
        show_message("Kavo Recomp", m.text);
        return false;
      }
    }
    if (!strcmp(arg, "--setup")) {
      opt->setup = true;
    } else if (!strcmp(arg, "--check")) {
      opt->check = true;
    } else if (!strcmp(arg, "--boot")) {
      opt->boot = true;
    } else if (!strcmp(arg, "--no-boot")) {
      opt->no_boot = true;
    } else if (!strcmp(arg, "--ts1")) {
      opt->boot = true;
      opt->program = "ts1";
    } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h") || !strcmp(arg, "/?")) {
      show_message("Kavo Recomp", startup_help_text);
      return false;
    } else if (take_value(argc, argv, &i, "--game-dir", &opt->game_dir) ||
               take_value(argc, argv, &i, "--import-iso", &opt->import_iso) ||
               take_value(argc, argv, &i, "--log", &opt->log) ||
               take_value(argc, argv, &i, "--program", &opt->program) ||
               take_value(argc, argv, &i, "--launch-data", &opt->launch_data)) {
    } else if (!strncmp(arg, "--", 2) && arg[2] && opt->override_count < OPTIONS_MAX_OVERRIDES) {
      int n = opt->override_count;
      const char *name = arg + 2;
      const char *value;
      if (const char *eq = strchr(name, '=')) {
        size_t length = SDL_min((size_t)(eq - name), (size_t)OPTIONS_NAME_SIZE - 1);
        memcpy(opt->override_name_buffers[n], name, length);
        opt->override_name_buffers[n][length] = 0;
        name = opt->override_name_buffers[n];
        value = eq + 1;
      } else if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) {
        value = argv[++i];
      } else {
        value = "1";
      }
      if (!settings_is_override_name(name)) return report_unknown("unknown argument: --%s\n(--help lists them)\n", name);
      opt->override_names[n] = name;
      opt->override_values[n] = value;
      opt->override_count++;
    } else {
      return report_unknown("unknown argument: %s\n(--help lists them)\n", arg);
    }
  }
  return true;
}

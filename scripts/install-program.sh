#!/usr/bin/env bash
# Copies a built program into the user's data folder and prints the copy's path:
#   scripts/install-program.sh build/src/KavoRecomp
# The copy runs from ${XDG_DATA_HOME:-~/.local/share}/KavoRecomp/KavoRecomp/, which is also where it
# keeps its settings, log, saves and imported game files, so a rebuild or `rm -rf build` deletes
# none of them. Data that an earlier start of the build tree's own program kept beside it (it had
# written portable.txt there) is moved over once; what the data folder already holds is left where
# it is, and the script says so.
set -euo pipefail
built="$1"
[[ -f $built ]] || { echo "install-program: no program at $built" >&2; exit 1; }
built_dir=$(cd "$(dirname "$built")" && pwd -P)
dest="${XDG_DATA_HOME:-$HOME/.local/share}/KavoRecomp/KavoRecomp"
mkdir -p "$dest"
dest=$(cd "$dest" && pwd -P)

# A new copy replaces the old one in one rename, so a copy that is running keeps its file.
tmp="$dest/.KavoRecomp.new"
cp "$built" "$tmp"
chmod 755 "$tmp"
mv -f "$tmp" "$dest/KavoRecomp"

if [[ -f $built_dir/portable.txt && $built_dir != "$dest" ]]; then
  moved=() left=()
  for name in kavorecomp.ini kavorecomp.log kavorecomp-previous.log saves game game.old game.partial game.swap \
      opened_files.txt launch_data.bin pipelines.bin pipelines.vkcache shaders lossless_scaling; do
    [[ -e $built_dir/$name || -L $built_dir/$name ]] || continue
    if [[ -e $dest/$name || -L $dest/$name ]]; then
      left+=("$name")
    else
      mv "$built_dir/$name" "$dest/$name"
      moved+=("$name")
    fi
  done
  # The game folder an import made is stored by its full path: it follows the folder.
  ini="$dest/kavorecomp.ini"
  if [[ " ${moved[*]} " == *" game "* && -f $ini ]]; then
    while IFS= read -r line || [[ -n $line ]]; do
      if [[ $line == "game_dir=$built_dir/game" ]]; then
        printf 'game_dir=%s\n' "$dest/game"
      else
        printf '%s\n' "$line"
      fi
    done <"$ini" >"$ini.new"
    mv -f "$ini.new" "$ini"
  fi
  ((${#moved[@]})) && echo "install-program: moved ${moved[*]} from $built_dir to $dest" >&2
  if ((${#left[@]})); then
    echo "install-program: $built_dir still holds ${left[*]} from an earlier run ($dest has its own); nothing was deleted" >&2
  else
    rm -f "$built_dir/portable.txt" "$built_dir/game.lock"
  fi
fi
echo "$dest/KavoRecomp"

#!/usr/bin/env bash
# Removes an install made with `cmake --install` (below /usr/local, say) and what it registered:
#   1. removes every file that the install manifest names (each must lie below PREFIX);
#   2. refreshes the MIME database, the desktop entries' MIME cache (mimeinfo.cache) and the
#      hicolor icon cache below PREFIX, which the install's registration steps built and which
#      would still bind ".qelvox" files to a desktop entry and icons that are gone; a database or
#      cache that has nothing left to index is removed instead of refreshed;
#   3. removes the folders that are left empty, from each removed file's folder upwards, but never
#      PREFIX itself nor its hierarchy folders bin, share and share/man, which other installs share.
# Usage: scripts/uninstall.sh PREFIX MANIFEST   (as the user who installed, e.g. with sudo)
# e.g.   sudo scripts/uninstall.sh /usr/local build-local/install_manifest.txt
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 PREFIX MANIFEST" >&2
  exit 2
fi
prefix=${1%/}
manifest=$2
[ -d "$prefix" ] || { echo "$0: no folder $prefix" >&2; exit 1; }
[ -f "$manifest" ] || { echo "$0: no install manifest $manifest" >&2; exit 1; }
# Refuse a manifest of another prefix (or one that leads out of it) before removing anything.
while IFS= read -r path || [ -n "$path" ]; do
  case $path in
    "$prefix"/*) ;;
    *) echo "$0: $path in $manifest is not below $prefix" >&2; exit 1 ;;
  esac
  case /$path/ in
    */../*|*/./*) echo "$0: $path in $manifest is not a plain path" >&2; exit 1 ;;
  esac
done <"$manifest"

# 1. The installed files.
while IFS= read -r path || [ -n "$path" ]; do
  rm -f -- "$path"
done <"$manifest"

# 2. What the registration built from them.
mime="$prefix/share/mime"
if [ -d "$mime" ]; then
  if [ -n "$(find "$mime/packages" -type f -name '*.xml' 2>/dev/null | head -1)" ]; then
    update-mime-database "$mime"
  elif [ -z "$(find "$mime/packages" -mindepth 1 2>/dev/null | head -1)" ]; then
    # Everything else in the folder is the database that update-mime-database generated.
    rm -rf -- "$mime"
  fi
fi
applications="$prefix/share/applications"
if [ -d "$applications" ]; then
  if [ -n "$(find "$applications" -type f -name '*.desktop' | head -1)" ]; then
    update-desktop-database "$applications"
  else
    rm -f -- "$applications/mimeinfo.cache"
  fi
fi
icons="$prefix/share/icons/hicolor"
if [ -d "$icons" ]; then
  if [ -n "$(find "$icons" -type f \( -name '*.png' -o -name '*.svg' -o -name '*.xpm' \) | head -1)" ]; then
    gtk-update-icon-cache -f -t -q "$icons"
  else
    rm -f -- "$icons/icon-theme.cache"
  fi
fi

# 3. The folders left empty.
{
  sed 's|/[^/]*$||' "$manifest"
  echo "$mime/packages"
  echo "$applications"
  echo "$icons"
} | sort -ru | while IFS= read -r folder; do
  while [ "$folder" != "$prefix" ] && [ "$folder" != "$prefix/bin" ] &&
        [ "$folder" != "$prefix/share" ] && [ "$folder" != "$prefix/share/man" ]; do
    case $folder in "$prefix"/*) ;; *) break ;; esac
    if [ -d "$folder" ]; then
      rmdir -- "$folder" 2>/dev/null || break
    fi
    folder=${folder%/*}
  done
done

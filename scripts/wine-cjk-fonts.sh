#!/usr/bin/env bash
# Lets Wine draw Chinese text with WenQuanYi Micro Hei (fonts-wqy-microhei): Wine's fallback
# chain for its dialog fonts names Windows CJK fonts (SimSun among them) that a prefix lacks, so
# those names are replaced by the installed one. Idempotent; changes only the prefix's registry.
set -eu
wine_run="$(cd "$(dirname "$0")" && pwd)/wine-run"
for face in SimSun "Microsoft YaHei" "Microsoft YaHei UI" "MS UI Gothic" PMingLiU; do
    "$wine_run" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "WenQuanYi Micro Hei" /f \
        >/dev/null 2>&1
done

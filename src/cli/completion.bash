# SPDX-License-Identifier: BSD-3-Clause
# Bash completion for TOLM: the command letters, the options, and file
# names (images for e, TLM files for d and i; folders for --out-dir).
_TOLM() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    cword=$COMP_CWORD
  }
  if [ "$cword" -eq 1 ]; then
    COMPREPLY=($(compgen -W 'e d i -h --help --version' -- "$cur"))
    return
  fi
  case $prev in
    --out-dir)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --max-pixels | --size | --bpp | --target-psnr | --metadata)
      return
      ;;
  esac
  case $cur in
    --*)
      COMPREPLY=($(compgen -W '--max-pixels --size --bpp --target-psnr --strict --psnr --verbose --quiet
        --out-dir --deblock --no-orient --metadata --keep-size --no-alpha --exact --help --version --' -- "$cur"))
      ;;
    -*)
      COMPREPLY=($(compgen -W '-F -M -R -V -W -Q -E -T -' -- "$cur"))
      ;;
    *)
      local pattern='*.@(bmp|BMP|png|PNG|jpg|JPG|jpeg|JPEG|ppm|PPM|pgm|PGM|pnm|PNM)'
      case ${COMP_WORDS[1]} in
        [dDiI]) pattern='*.@(tlm|TLM)' ;;
      esac
      local IFS=$'\n'
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -X "!$pattern" -- "$cur") $(compgen -d -- "$cur"))
      ;;
  esac
}
complete -F _TOLM TOLM

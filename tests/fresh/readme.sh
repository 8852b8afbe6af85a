# Reading README.md's command blocks, for the scripts that run them in a new
# root. Sourced; needs $readme (the file).

# readme_blocks HEADING: the lines of the ```sh blocks of the README section
# "## HEADING", each as "BLOCK<TAB>LINE", blocks numbered from 1.
readme_blocks() {
    awk -v heading="## $1" '
        /^## / { in_section = ($0 == heading) }
        in_section && /^```sh$/ { block++; in_block = 1; next }
        in_block && /^```$/ { in_block = 0; next }
        in_section && in_block { print block "\t" $0 }' "$readme"
}

# Long adversarial inputs of launcher-settings-fuzz, about 1 MB each: one that is not
# read in linear time times out; sourced by scripts/fuzz.sh with $long (the folder) and rep.
fields='"url":"u","exename":"e","update_url":"f"'
# An unknown key's value nested a million levels deep, well-formed and not.
{ printf '{"x":'; rep '['; rep ']'; printf ',%s}' "$fields"; } >"$long/deep-arrays"
{ printf '{"x":'; rep '{"a":'; printf '0'; rep '}'; printf ',%s}' "$fields"; } >"$long/deep-objects"
{ printf '{"x":'; rep '[{"a":'; printf '%s}' "$fields"; } >"$long/deep-unclosed"
{ printf '{"x":'; rep '['; } >"$long/deep-open-end"
# Long strings and many members.
{ printf '{"url":"'; rep 'a\"\\\u00e9\ud83d\ude00'; printf '","exename":"e","update_url":"f"}'; } >"$long/escapes"
{ printf '{"url":"'; rep $'\xcc\x81\xe2\x80\xae'; printf '","exename":"e","update_url":"f"}'; } >"$long/marks"
{ printf '{'; rep '"k":[1.5e3,true,null],'; printf '%s}' "$fields"; } >"$long/many-keys"
{ printf '{"x":'; rep '1'; printf ',%s}' "$fields"; } >"$long/long-number"
{ printf '{"x":"'; rep '\ud800'; printf '"}'; } >"$long/lone-surrogates"
{ printf '['; rep ' '; printf '"u","e","f",false]'; } >"$long/whitespace"

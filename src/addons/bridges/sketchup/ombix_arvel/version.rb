# The add-on's version: the hello names it, and the helper's installer reads
# this line to tell an older copy from a newer one.
module OmbixArvel
  VERSION = '0.9.0'
end

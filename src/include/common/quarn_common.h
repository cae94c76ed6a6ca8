// Constants of the file-search package: the kernel's memory-information
// keys and, for each file-type category, its extensions as one search
// expression. Each including unit builds its own copy at load time.
#ifndef QUARN_INCLUDE_COMMON_QUARN_COMMON_H_
#define QUARN_INCLUDE_COMMON_QUARN_COMMON_H_

#include <map>
#include <string>

namespace qeldquarn {

// Namespace-scope consts: internal linkage, one copy per including unit.

[[maybe_unused]] const std::string gMemInfoMemTotal = "MemTotal";
// These names carry no colon, whereas /proc/meminfo prints one after each name, so a parser has to
// split it off before comparing. Compare whole names: a substring search for "Cached" would also
// hit "SwapCached".
[[maybe_unused]] const std::string gMemInfoMemFree = "MemFree";
[[maybe_unused]] const std::string gMemInfoCached = "Cached";
[[maybe_unused]] const std::string gMemInfoSwapTotal = "SwapTotal";
[[maybe_unused]] const std::string gMemInfoSwapFree = "SwapFree";

// Keys are the category names; each value is one flat expression of lowercase extensions without
// dots, joined by " OR ". Adjacent literals are concatenated with nothing between them, so a
// continued line must end in "OR " with its space: "xll OR " followed by "xlm" gives "xll OR xlm",
// while without the space it would read "ORxlm". The last extension of a category takes no OR. The
// map is const, so look a category up with find() or at(); operator[] does not compile on it.
[[maybe_unused]] const std::map<std::string, std::string> gFileTypeQuery = {
    {"document",
     "docx OR wri OR rtf OR xla OR xlb OR xlc OR xld OR xlk OR xll OR "
     "xlm OR xlt OR xlv OR xlw OR xlsx OR xlsm OR xlsb OR xltm OR "
     "xlam OR pptx OR pps OR ppsx OR pdf OR txt OR doc OR xls OR ppt OR "
     "odt OR ods OR odp OR odg OR odc OR odf OR odb OR odi OR odm OR "
     "ott OR ots OR otp OR otg OR otc OR otf OR oti OR oth OR potx OR "
     "pptm OR ppsm OR potm OR dotx OR dot OR pot OR ppa OR xltx OR "
     "docm OR dotm OR eml OR msgc OR c OR cc OR cpp OR cs OR cxx OR "
     "ada OR coffee OR cs OR css OR js OR json OR lisp OR markdown OR "
     "ocaml OR pl OR py OR rb OR sass OR scala OR r OR tex OR conf OR "
     "csv OR sub OR srt OR md OR log OR mobi OR azw3 OR pdb OR epub OR "
     "chm OR lit"},
    {"audio",
     "aac OR ac3 OR aif OR aiff OR ape OR cue OR dff OR dsf OR flac OR "
     "m3u OR m4a OR m4b OR m4p OR mp1 OR mp2 OR mp3 OR mpa OR ogg OR "
     "pcm OR pls OR ra OR ram OR wav OR wma OR wpl"},
    {"video",
     "3g2 OR 3gp OR asf OR avi OR dat OR divx OR dvr-ms OR f4v OR "
     "flv OR ifo OR iso OR m2t OR m2ts OR m4v OR mkv OR mov OR mp4 OR "
     "mpeg OR mpg OR mts OR qt OR rm OR rmvb OR swf OR tp OR trp OR "
     "ts OR vdr OR vob OR wmv OR xvid"},
    {"image",
     "3fr OR arw OR bmp OR cr2 OR crw OR dcr OR dng OR erf OR gif OR "
     "ico OR jpe OR jpeg OR jpg OR k25 OR kdc OR mef OR mos OR mrw OR "
     "nef OR orf OR pef OR png OR psd OR ptx OR raf OR raw OR rw2 OR "
     "sr2 OR srf OR tif OR tiff OR ufo OR x3f"},
};

}  // namespace qeldquarn

#endif  // QUARN_INCLUDE_COMMON_QUARN_COMMON_H_

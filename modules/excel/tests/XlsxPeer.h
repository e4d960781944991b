// Helpers of the xlsx tests: packages made from XML text with Python's
// zipfile, entries listed and read back the same way, openpyxl as an
// independent reader, and xmllint over every part.
#ifndef QM_MODULES_EXCEL_TESTS_XLSXPEER_H
#define QM_MODULES_EXCEL_TESTS_XLSXPEER_H

#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ExcelSheet.h"
#include "ScratchDir.h"
#include "XlsxDataManager.h"
#include "XlsxZip.h"

using Parts = std::vector<std::pair<std::string, std::string>>;

// The entries of an archive file in archive order, read with the module's
// own reader (Python's zipfile checks the archive itself elsewhere).
inline Parts ReadArchive(const std::string& path) {
  Parts parts;
  ReadZipEntries(ScratchDir::Read(path), UINT64_MAX, UINT64_MAX,
                 [&parts](const std::string& name, std::string& bytes) { parts.emplace_back(name, bytes); });
  return parts;
}

// One entry of parts, "<missing>" when absent.
inline std::string PartOf(const Parts& parts, const std::string& name) {
  for (const auto& [entry, bytes] : parts) {
    if (entry == name) return bytes;
  }
  return "<missing>";
}

inline bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Lines, each followed by a line feed.
inline std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The text of a sheet's cell, "<none>" when there is no such cell.
inline std::string Text(ExcelSheetBase* sheet, const char* name) {
  IExcleCell* cell = sheet != nullptr ? sheet->GetCell(name) : nullptr;
  return cell != nullptr ? cell->GetString() : "<none>";
}

class XlsxPeer {
 public:
  explicit XlsxPeer(const char* prefix) : scratch(prefix) {}

  std::string Path(const std::string& name) const { return scratch.Path(name.c_str()); }

  // Runs the system python3 (where the setup script installs openpyxl) on script with args; answers its standard output, and its
  // exit status through status.
  std::string Python(const std::string& script, const std::string& args = "", int* status = nullptr) {
    const std::string file = scratch.Write(("py" + std::to_string(counter++) + ".py").c_str(), script);
    FILE* pipe = ::popen(("/usr/bin/python3 " + file + " " + args + " 2>&1").c_str(), "r");
    std::string out;
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int raw = ::pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
  }

  // A zip of the parts, in this order, written by Python's zipfile.
  std::string Zip(const std::string& name, const Parts& parts) {
    std::string manifest;
    for (size_t i = 0; i < parts.size(); ++i) {
      scratch.Write(("part" + std::to_string(i)).c_str(), parts[i].second);
      manifest += parts[i].first + "\n";
    }
    scratch.Write("manifest", manifest);
    Python(
        "import sys, zipfile, os\n"
        "d = os.path.dirname(sys.argv[1])\n"
        "names = open(os.path.join(d, 'manifest'), encoding='utf-8').read().split('\\n')[:-1]\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for i, n in enumerate(names):\n"
        "        z.writestr(n, open(os.path.join(d, 'part%d' % i), 'rb').read())\n",
        Path(name));
    return Path(name);
  }

  // The entry names of an archive, one a line, in archive order.
  std::string Entries(const std::string& path) {
    return Python("import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)\n", path);
  }

  // One entry's bytes ("<missing>" when absent).
  std::string Entry(const std::string& path, const std::string& name) {
    const std::string out = Path("entry.out");
    Python(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "data = z.read(sys.argv[2]) if sys.argv[2] in z.namelist() else b'<missing>'\n"
        "open(sys.argv[3], 'wb').write(data)\n",
        path + " '" + name + "' " + out);
    return ScratchDir::Read(out);
  }

  // xmllint --noout over every XML and relationship part; its complaints.
  std::string Lint(const std::string& path) {
    return Python(
        "import sys, zipfile, subprocess, tempfile, os\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "d = tempfile.mkdtemp()\n"
        "for i, n in enumerate(z.namelist()):\n"
        "    if not (n.endswith('.xml') or n.endswith('.rels')): continue\n"
        "    f = os.path.join(d, '%d.xml' % i)\n"
        "    open(f, 'wb').write(z.read(n))\n"
        "    r = subprocess.run(['xmllint', '--noout', f], capture_output=True, text=True)\n"
        "    if r.returncode != 0: print(n, r.stderr)\n",
        path);
  }

  // Runs an openpyxl script: wb is the workbook at argv[1] (loaded by the
  // prologue); answers what it prints.
  std::string Openpyxl(const std::string& path, const std::string& body, int* status = nullptr) {
    return Python("import sys, openpyxl, warnings\nwarnings.simplefilter('ignore')\n"
                  "wb = openpyxl.load_workbook(sys.argv[1])\n" + body,
                  path, status);
  }

  ScratchDir scratch;
  int counter = 0;
};

// The parts of a small package: content types, relationships, a workbook
// part listing sheets (name, part under xl/worksheets/) and the sheet parts.
struct SheetPart {
  std::string name;
  std::string file;
  std::string data;  // inside "sheetData"
  std::string extra = "";  // after "sheetData"
};

inline const char* kMainNsText = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const char* kRelNsText = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline const char* kPackageRelNsText = "http://schemas.openxmlformats.org/package/2006/relationships";

inline std::string RelType(const char* what) {
  return std::string("http://schemas.openxmlformats.org/officeDocument/2006/relationships/") + what;
}

inline Parts BasicPackage(const std::vector<SheetPart>& sheets, const std::string& workbookExtra = "",
                          const std::string& moreRels = "", const std::string& moreTypes = "") {
  Parts parts;
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  std::string list;
  std::string rels;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    types += "<Override PartName=\"/xl/worksheets/" + sheets[i].file +
             "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    list += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + RelType("worksheet") + "\" Target=\"worksheets/" +
            sheets[i].file + "\"/>";
  }
  types += moreTypes + "</Types>";
  parts.emplace_back("[Content_Types].xml", types);
  parts.emplace_back("_rels/.rels", std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + kPackageRelNsText +
                                        "\"><Relationship Id=\"rId1\" Type=\"" + RelType("officeDocument") +
                                        "\" Target=\"xl/workbook.xml\"/></Relationships>");
  parts.emplace_back("xl/workbook.xml", std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") + kMainNsText +
                                            "\" xmlns:r=\"" + kRelNsText + "\"><bookViews><workbookView/></bookViews><sheets>" +
                                            list + "</sheets>" + workbookExtra + "</workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") +
                                                       kPackageRelNsText + "\">" + rels + moreRels + "</Relationships>");
  for (const SheetPart& sheet : sheets) {
    parts.emplace_back("xl/worksheets/" + sheet.file, std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") +
                                                          kMainNsText + "\" xmlns:r=\"" + kRelNsText + "\"><sheetData>" +
                                                          sheet.data + "</sheetData>" + sheet.extra + "</worksheet>");
  }
  return parts;
}

#endif  // QM_MODULES_EXCEL_TESTS_XLSXPEER_H

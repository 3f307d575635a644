/* Table export built inside the page: a spreadsheet (.xlsx: a ZIP of stored,
   uncompressed parts) and a PDF of plain text. Both come out as bytes; the
   page hands them base64 to the client, which asks the user where to save. */
(function () {
  'use strict';

  var P = (window.Parvel = window.Parvel || {});
  var X = (P.exporter = {});

  function utf8(text) {
    return new TextEncoder().encode(text);
  }

  // ---- ZIP (stored) --------------------------------------------------------

  var CRC_TABLE = (function () {
    var t = new Uint32Array(256);
    for (var n = 0; n < 256; n++) {
      var c = n;
      for (var k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c >>> 0;
    }
    return t;
  })();

  X.crc32 = function (bytes) {
    var c = 0xffffffff;
    for (var i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };

  function dosTime(d) {
    return {
      time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
      date: ((Math.max(d.getFullYear(), 1980) - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
    };
  }

  /// files: [{ name, bytes }] into one ZIP with every part stored.
  X.zip = function (files, when) {
    var t = dosTime(when || new Date());
    var locals = [];
    var centrals = [];
    var offset = 0;
    files.forEach(function (f) {
      var name = utf8(f.name);
      var crc = X.crc32(f.bytes);
      var local = new DataView(new ArrayBuffer(30));
      local.setUint32(0, 0x04034b50, true);
      local.setUint16(4, 20, true); // version needed
      local.setUint16(6, 0x0800, true); // names are UTF-8
      local.setUint16(8, 0, true); // stored
      local.setUint16(10, t.time, true);
      local.setUint16(12, t.date, true);
      local.setUint32(14, crc, true);
      local.setUint32(18, f.bytes.length, true);
      local.setUint32(22, f.bytes.length, true);
      local.setUint16(26, name.length, true);
      local.setUint16(28, 0, true);
      locals.push(new Uint8Array(local.buffer), name, f.bytes);

      var central = new DataView(new ArrayBuffer(46));
      central.setUint32(0, 0x02014b50, true);
      central.setUint16(4, 20, true); // made by
      central.setUint16(6, 20, true); // needed
      central.setUint16(8, 0x0800, true);
      central.setUint16(10, 0, true);
      central.setUint16(12, t.time, true);
      central.setUint16(14, t.date, true);
      central.setUint32(16, crc, true);
      central.setUint32(20, f.bytes.length, true);
      central.setUint32(24, f.bytes.length, true);
      central.setUint16(28, name.length, true);
      central.setUint32(42, offset, true);
      centrals.push(new Uint8Array(central.buffer), name);
      offset += 30 + name.length + f.bytes.length;
    });
    var centralSize = centrals.reduce(function (n, b) { return n + b.length; }, 0);
    var end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, files.length, true);
    end.setUint16(10, files.length, true);
    end.setUint32(12, centralSize, true);
    end.setUint32(16, offset, true);
    return concat(locals.concat(centrals, [new Uint8Array(end.buffer)]));
  };

  function concat(parts) {
    var size = parts.reduce(function (n, b) { return n + b.length; }, 0);
    var out = new Uint8Array(size);
    var at = 0;
    parts.forEach(function (b) { out.set(b, at); at += b.length; });
    return out;
  }

  // ---- XLSX ----------------------------------------------------------------

  function xml(text) {
    return String(text)
      .replace(/[^\x09\x0A\x0D\x20-\uD7FF\uE000-\uFFFD\u{10000}-\u{10FFFF}]/gu, '')
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function column(i) {
    var s = '';
    for (i += 1; i > 0; i = Math.floor((i - 1) / 26)) s = String.fromCharCode(65 + ((i - 1) % 26)) + s;
    return s;
  }

  var HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
  var NS_MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
  var NS_REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
  var NS_PKG_REL = 'http://schemas.openxmlformats.org/package/2006/relationships';

  /// A one-sheet workbook. rows are arrays of cells: numbers become number
  /// cells, everything else text. The header row is bold and stays in view.
  X.xlsx = function (sheetName, headers, rows) {
    var name = String(sheetName || 'Sheet1').replace(/[\[\]:*?\/\\]/g, ' ').slice(0, 31) || 'Sheet1';
    var all = [headers].concat(rows);
    var widths = headers.map(function (_, c) {
      var w = 8;
      all.forEach(function (r) { w = Math.max(w, String(r[c] === undefined ? '' : r[c]).length + 2); });
      return Math.min(w, 60);
    });
    var sheetRows = all.map(function (r, ri) {
      var cells = r.map(function (v, ci) {
        var ref = column(ci) + (ri + 1);
        var style = ri === 0 ? ' s="1"' : '';
        if (ri > 0 && typeof v === 'number' && isFinite(v)) return '<c r="' + ref + '"' + style + '><v>' + v + '</v></c>';
        var text = v === undefined || v === null ? '' : String(v);
        return '<c r="' + ref + '"' + style + ' t="inlineStr"><is><t xml:space="preserve">' + xml(text) + '</t></is></c>';
      });
      return '<row r="' + (ri + 1) + '">' + cells.join('') + '</row>';
    });
    var sheet = HEAD + '<worksheet xmlns="' + NS_MAIN + '" xmlns:r="' + NS_REL + '">' +
      '<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>' +
      '<cols>' + widths.map(function (w, i) { return '<col min="' + (i + 1) + '" max="' + (i + 1) + '" width="' + w + '" customWidth="1"/>'; }).join('') + '</cols>' +
      '<sheetData>' + sheetRows.join('') + '</sheetData></worksheet>';
    var parts = [
      ['[Content_Types].xml', HEAD + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
        '<Default Extension="xml" ContentType="application/xml"/>' +
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' +
        '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>' +
        '</Types>'],
      ['_rels/.rels', HEAD + '<Relationships xmlns="' + NS_PKG_REL + '">' +
        '<Relationship Id="rId1" Type="' + NS_REL + '/officeDocument" Target="xl/workbook.xml"/></Relationships>'],
      ['xl/workbook.xml', HEAD + '<workbook xmlns="' + NS_MAIN + '" xmlns:r="' + NS_REL + '">' +
        '<sheets><sheet name="' + xml(name) + '" sheetId="1" r:id="rId1"/></sheets></workbook>'],
      ['xl/_rels/workbook.xml.rels', HEAD + '<Relationships xmlns="' + NS_PKG_REL + '">' +
        '<Relationship Id="rId1" Type="' + NS_REL + '/worksheet" Target="worksheets/sheet1.xml"/>' +
        '<Relationship Id="rId2" Type="' + NS_REL + '/styles" Target="styles.xml"/></Relationships>'],
      ['xl/styles.xml', HEAD + '<styleSheet xmlns="' + NS_MAIN + '">' +
        '<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>' +
        '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>' +
        '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>' +
        '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
        '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>' +
        '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs>' +
        '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>'],
      ['xl/worksheets/sheet1.xml', sheet],
    ];
    return X.zip(parts.map(function (p) { return { name: p[0], bytes: utf8(p[1]) }; }));
  };

  // ---- PDF -----------------------------------------------------------------

  // The standard Helvetica font needs no embedding; it speaks WinAnsi, so
  // text is mapped to that code page and anything else becomes '?'.
  var WIN_ANSI = {
    0x20ac: 0x80, 0x201a: 0x82, 0x0192: 0x83, 0x201e: 0x84, 0x2026: 0x85, 0x2020: 0x86, 0x2021: 0x87,
    0x02c6: 0x88, 0x2030: 0x89, 0x0160: 0x8a, 0x2039: 0x8b, 0x0152: 0x8c, 0x017d: 0x8e, 0x2018: 0x91,
    0x2019: 0x92, 0x201c: 0x93, 0x201d: 0x94, 0x2022: 0x95, 0x2013: 0x96, 0x2014: 0x97, 0x02dc: 0x98,
    0x2122: 0x99, 0x0161: 0x9a, 0x203a: 0x9b, 0x0153: 0x9c, 0x017e: 0x9e, 0x0178: 0x9f,
  };

  function winAnsi(text) {
    var out = [];
    for (var ch of String(text)) {
      var c = ch.codePointAt(0);
      if (c === 0x09) c = 0x20;
      if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) out.push(c);
      else if (WIN_ANSI[c]) out.push(WIN_ANSI[c]);
      else if (c >= 0x20) out.push(0x3f);
    }
    return out;
  }

  function hexString(codes) {
    return '<' + codes.map(function (c) { return (c < 16 ? '0' : '') + c.toString(16); }).join('') + '>';
  }

  // Widths are estimated, not measured: about half an em per character.
  function fit(text, maxWidth, size) {
    var codes = winAnsi(text);
    var max = Math.max(1, Math.floor(maxWidth / (size * 0.52)));
    if (codes.length > max) codes = codes.slice(0, max - 1).concat([0x85]);
    return codes;
  }

  /// A PDF of a title and a table, A4 landscape, as many pages as needed.
  X.pdf = function (title, headers, rows, subtitle) {
    var W = 842, H = 595, M = 40, size = 9, lead = 14;
    var usable = W - 2 * M;
    var weights = headers.map(function (h, c) {
      var w = String(h).length;
      rows.forEach(function (r) { w = Math.max(w, String(r[c] === undefined ? '' : r[c]).length); });
      return Math.min(Math.max(w, 4), 40);
    });
    var total = weights.reduce(function (a, b) { return a + b; }, 0);
    var widths = weights.map(function (w) { return (usable * w) / total; });
    var firstTop = H - M - 48;
    var perPage = Math.max(1, Math.floor((firstTop - M - 20) / lead) - 1);
    var pages = [];
    for (var i = 0; i < Math.max(rows.length, 1); i += perPage) pages.push(rows.slice(i, i + perPage));

    var streams = pages.map(function (pageRows, p) {
      var s = [];
      var text = function (font, fsize, x, y, codes) {
        s.push('BT /' + font + ' ' + fsize + ' Tf ' + x.toFixed(2) + ' ' + y.toFixed(2) + ' Td ' + hexString(codes) + ' Tj ET');
      };
      text('F2', 16, M, H - M - 16, winAnsi(title));
      if (subtitle) text('F1', 9, M, H - M - 32, winAnsi(subtitle));
      var y = firstTop;
      var x = M;
      headers.forEach(function (h, c) { text('F2', size, x, y, fit(h, widths[c] - 6, size)); x += widths[c]; });
      s.push('0.6 w ' + M + ' ' + (y - 4) + ' m ' + (W - M) + ' ' + (y - 4) + ' l S');
      if (pageRows.length === 0) text('F1', size, M, y - lead, winAnsi('No entries.'));
      pageRows.forEach(function (r) {
        y -= lead;
        x = M;
        headers.forEach(function (_, c) {
          text('F1', size, x, y, fit(r[c] === undefined || r[c] === null ? '' : r[c], widths[c] - 6, size));
          x += widths[c];
        });
      });
      text('F1', 8, W - M - 60, M - 20, winAnsi('Page ' + (p + 1) + ' of ' + pages.length));
      return s.join('\n');
    });

    // Objects: 1 catalog, 2 pages, 3 and 4 fonts, 5 info, then page and content pairs.
    var objects = [];
    var kids = pages.map(function (_, p) { return (6 + 2 * p) + ' 0 R'; });
    objects[1] = '<< /Type /Catalog /Pages 2 0 R >>';
    objects[2] = '<< /Type /Pages /Kids [' + kids.join(' ') + '] /Count ' + pages.length + ' >>';
    objects[3] = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>';
    objects[4] = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>';
    objects[5] = '<< /Title ' + hexString(winAnsi(title)) + ' /Producer (Parvel) >>';
    streams.forEach(function (content, p) {
      var pageObj = 6 + 2 * p;
      objects[pageObj] = '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ' + W + ' ' + H + '] ' +
        '/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents ' + (pageObj + 1) + ' 0 R >>';
      objects[pageObj + 1] = '<< /Length ' + content.length + ' >>\nstream\n' + content + '\nendstream';
    });
    // Everything is ASCII, so string lengths are byte offsets.
    var out = '%PDF-1.4\n';
    var offsets = [];
    for (var n = 1; n < objects.length; n++) {
      offsets[n] = out.length;
      out += n + ' 0 obj\n' + objects[n] + '\nendobj\n';
    }
    var xref = out.length;
    out += 'xref\n0 ' + objects.length + '\n0000000000 65535 f \n';
    for (n = 1; n < objects.length; n++) out += ('000000000' + offsets[n]).slice(-10) + ' 00000 n \n';
    out += 'trailer\n<< /Size ' + objects.length + ' /Root 1 0 R /Info 5 0 R >>\nstartxref\n' + xref + '\n%%EOF\n';
    return utf8(out);
  };

  /// Bytes to base64, in slices small enough for String.fromCharCode.
  X.base64 = function (bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
})();

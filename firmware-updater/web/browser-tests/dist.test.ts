import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, test } from 'vitest';
import { DIST_DIR } from './harness';

// The shell embeds dist as it is, so the built files themselves are checked.

function listFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? listFiles(join(dir, entry.name))
      : [relative(DIST_DIR, join(dir, entry.name))],
  );
}

const POLICY =
  "default-src 'self'; connect-src 'self' http://192.168.0.1 http://192.168.4.1 " +
  'https://storage.quvex-cloud.example http://localhost:5042; ' +
  "script-src 'self'; style-src 'self' 'unsafe-inline';";

describe('built page files', () => {
  const files = listFiles(DIST_DIR).sort();
  const script = files.find((file) => /^assets\/main-[\w-]{8}\.js$/.test(file));
  const stylesheet = files.find((file) => /^assets\/main-[\w-]{8}\.css$/.test(file));

  test('are exactly the seven embedded files', () => {
    expect(script).toBeDefined();
    expect(stylesheet).toBeDefined();
    expect(files).toEqual(
      [
        'favicon.ico',
        'index.html',
        'logo.png',
        'logo.svg',
        'manifest.json',
        script!,
        stylesheet!,
      ].sort(),
    );
  });

  test('the document references them in the fixed order, with nothing inline', () => {
    const html = readFileSync(join(DIST_DIR, 'index.html'), 'utf8');
    expect(html).toBe(
      [
        '<!doctype html>',
        '<html lang="en">',
        '  <head>',
        '    <meta charset="UTF-8" />',
        `    <meta http-equiv="Content-Security-Policy" content="${POLICY}" />`,
        '    <meta name="viewport" content="width=device-width, initial-scale=1.0" />',
        '    <title>Quvex Orvel Firmware Upgrader</title>',
        '    <link rel="manifest" href="./manifest.json" />',
        '    <link rel="icon" type="image/png" sizes="512x512" href="./logo.png" />',
        '    <link rel="icon" href="./favicon.ico" />',
        `    <script type="module" crossorigin src="./${script}"></script>`,
        `    <link rel="stylesheet" crossorigin href="./${stylesheet}">`,
        '  </head>',
        '  <body>',
        '    <div id="root"></div>',
        '  </body>',
        '</html>',
        '',
      ].join('\n'),
    );
  });

  test('the stylesheet holds its two rules and nothing else', () => {
    expect(readFileSync(join(DIST_DIR, stylesheet!), 'utf8')).toBe(
      'html,body,#root{height:100%;margin:0}' +
        'body{display:flex;justify-content:center;align-items:center;' +
        'font-family:-apple-system,BlinkMacSystemFont,Segoe UI,Roboto,Oxygen,Ubuntu,Cantarell,' +
        'Fira Sans,Droid Sans,Helvetica Neue,sans-serif;' +
        '-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}\n',
    );
  });

  test('the manifest has its keys in order, indented by two blanks', () => {
    const manifest = {
      short_name: 'Quvex Updater',
      name: 'Quvex Orvel Firmware Upgrader',
      icons: [{ src: 'logo.png', sizes: '512x512', type: 'image/png' }],
      start_url: '.',
      display: 'standalone',
    };
    expect(readFileSync(join(DIST_DIR, 'manifest.json'), 'utf8')).toBe(
      `${JSON.stringify(manifest, null, 2)}\n`,
    );
  });

  test('the logos are the navy mark: SVG view box and a 210 px RGBA PNG', () => {
    const svg = readFileSync(join(DIST_DIR, 'logo.svg'), 'utf8');
    expect(svg).toContain('viewBox="0 0 500 531.5"');
    expect(svg.match(/<path fill="#191969"/g)).toHaveLength(3);

    const png = readFileSync(join(DIST_DIR, 'logo.png'));
    // IHDR: width, height, bit depth, colour type 6 (RGBA).
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]]).toEqual([
      210, 210, 8, 6,
    ]);
  });

  test('favicon.ico: nine 8-bit palette bitmaps and a 256 px 32-bit PNG', () => {
    const ico = readFileSync(join(DIST_DIR, 'favicon.ico'));
    expect([ico.readUInt16LE(0), ico.readUInt16LE(2)]).toEqual([0, 1]);
    const images = Array.from({ length: ico.readUInt16LE(4) }, (_, index) => {
      const entry = 6 + 16 * index;
      const data = ico.subarray(
        ico.readUInt32LE(entry + 12),
        ico.readUInt32LE(entry + 12) + ico.readUInt32LE(entry + 8),
      );
      if (data.subarray(1, 4).toString('latin1') === 'PNG') {
        return { size: data.readUInt32BE(16), kind: `png depth ${data[24]} type ${data[25]}` };
      }
      // BITMAPINFOHEADER: the height counts the image and its mask.
      return { size: data.readInt32LE(4), kind: `bmp ${data.readUInt16LE(14)} bit` };
    });
    expect(images).toEqual([
      ...[16, 24, 32, 48, 64, 96, 128, 144, 192].map((size) => ({ size, kind: 'bmp 8 bit' })),
      { size: 256, kind: 'png depth 8 type 6' },
    ]);
  });
});

// Small media files made at test time with ffmpeg (nothing downloaded): still images of
// each type the previews show, a few seconds of H.264 video and MP3 audio.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

const MAKERS = {
  png: (out) => ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=160x120:duration=1', '-frames:v', '1', out]),
  jpg: (out) => ffmpeg(['-f', 'lavfi', '-i', 'smptebars=size=160x120', '-frames:v', '1', out]),
  gif: (out) => ffmpeg(['-f', 'lavfi', '-i', 'color=c=red:size=64x48', '-frames:v', '1', out]),
  webp: (out) => ffmpeg(['-f', 'lavfi', '-i', 'color=c=blue:size=64x48', '-frames:v', '1', out]),
  bmp: (out) => ffmpeg(['-f', 'lavfi', '-i', 'color=c=green:size=64x48', '-frames:v', '1', out]),
  mp4: (out, seconds = 3) => ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=160x120:rate=15:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    '-preset', 'ultrafast', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', out]),
  mp3: (out, seconds = 2) => ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=330:duration=${seconds}`,
    '-c:a', 'libmp3lame', '-b:a', '64k', out]),
};

// Writes dir/name for each entry; the maker is picked by the extension, and an entry
// with text content is written as it is.
function makeFiles(dir, entries) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, content] of Object.entries(entries)) {
    const out = path.join(dir, name);
    if (typeof content === 'string' || Buffer.isBuffer(content)) {
      fs.writeFileSync(out, content);
      continue;
    }
    const ext = path.extname(name).slice(1).toLowerCase();
    const make = MAKERS[ext];
    if (!make) throw new Error(`no fixture maker for .${ext}`);
    make(out, ...(content && content.seconds ? [content.seconds] : []));
  }
}

module.exports = { makeFiles };

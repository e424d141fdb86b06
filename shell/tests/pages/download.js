// Offers the app's own stylesheet as downloads named like the user's files and as a new
// one, each from a frame of its own (one frame's next navigation would cancel the last).
const name = decodeURIComponent(location.hash.slice(1));
if (name) {
  const link = document.createElement('a');
  link.href = './index.css';
  link.download = name;
  document.body.append(link);
  link.click();
} else {
  for (const offered of ['report.txt', 'notes.txt', 'fresh.txt']) {
    const frame = document.createElement('iframe');
    frame.src = './download.html#' + offered;
    document.body.append(frame);
  }
}

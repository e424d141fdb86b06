// Lines for the test script, through the host's "testReport" handler.
export function report(label, value) {
  window.webkit.messageHandlers.testReport.postMessage(JSON.stringify({ label, value }));
}

// The outcome of a promise as {name, message} or "resolved".
export async function outcome(promise) {
  try {
    await promise;
    return 'resolved';
  } catch (e) {
    return { name: e.name, message: e.message };
  }
}

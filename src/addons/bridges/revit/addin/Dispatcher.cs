// Work for Revit's main thread. Revit's API may only be used there, inside
// an API context; the socket thread queues each request here and raises
// Revit's external event, and Revit calls RunPending from the event's
// handler when it is idle. A request that Revit does not start in time is
// taken back and answered as not run, so that the hub never waits for it.
using System;
using System.Collections.Generic;
using System.Threading;

namespace OmbixArvel.Revit.Core {
  public sealed class Dispatcher {
    sealed class Item {
      public Action Work;
      public bool Started, Done;
    }

    readonly object mu = new object();
    readonly Queue<Item> queue = new Queue<Item>();
    readonly TimeSpan startWithin;
    Action raise;

    public Dispatcher(TimeSpan startWithin) { this.startWithin = startWithin; }

    // How to wake Revit's main thread: raising the external event.
    public void SetRaise(Action r) { lock (mu) raise = r; }

    // Runs work on the main thread and waits for it; false when it did not
    // start within the limit (and never will).
    public bool Run(Action work) {
      var item = new Item { Work = work };
      Action r;
      lock (mu) {
        queue.Enqueue(item);
        r = raise;
      }
      if (r != null) r();
      lock (mu) {
        var until = DateTime.UtcNow + startWithin;
        while (!item.Started) {
          var left = until - DateTime.UtcNow;
          if (left <= TimeSpan.Zero) {
            // Still queued: taken back, so it cannot run after its answer.
            var rest = new List<Item>(queue);
            rest.Remove(item);
            queue.Clear();
            foreach (var x in rest) queue.Enqueue(x);
            return false;
          }
          Monitor.Wait(mu, left);
        }
        while (!item.Done) Monitor.Wait(mu);
        return true;
      }
    }

    // On the main thread: runs everything queued, in order.
    public void RunPending() {
      for (;;) {
        Item item;
        lock (mu) {
          if (queue.Count == 0) return;
          item = queue.Dequeue();
          item.Started = true;
          Monitor.PulseAll(mu);
        }
        try {
          item.Work();
        } finally {
          lock (mu) {
            item.Done = true;
            Monitor.PulseAll(mu);
          }
        }
      }
    }
  }
}

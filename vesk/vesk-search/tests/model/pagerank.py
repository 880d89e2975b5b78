"""Reference PageRank by power iteration."""


class PageRankCalculator:
    def __init__(self):
        self.pages, self.outbound, self.inbound, self.page_index = [], [], [], {}
        self.damping_factor, self.tolerance, self.max_iterations = 0.85, 1e-6, 100

    def add_page(self, url):
        if url in self.page_index:
            return self.page_index[url]
        n = len(self.pages)
        self.pages.append(url)
        self.page_index[url] = n
        self.outbound.append([])
        self.inbound.append([])
        return n

    @staticmethod
    def _set(edges, page, weight):
        for e in edges:
            if e[0] == page:
                e[1] = weight
                return
        edges.append([page, weight])

    def add_link(self, from_url, to_url, weight):
        a = self.add_page(from_url)
        b = self.add_page(to_url)
        self._set(self.outbound[a], b, weight)
        self._set(self.inbound[b], a, weight)

    def calculate_pagerank(self):
        n = len(self.pages)
        if n == 0:
            return {}
        d = self.damping_factor
        rank = [1.0 / n] * n
        outdeg = [float(len(o)) for o in self.outbound]
        for _ in range(self.max_iterations):
            new = []
            for i in range(n):
                acc = (1.0 - d) / n
                for s, w in self.inbound[i]:
                    acc += rank[s] * w * d / outdeg[s]
                new.append(acc)
            change = 0.0
            for a, b in zip(new, rank):
                diff = abs(a - b)
                if diff > change:
                    change = diff
            rank = new
            if change < self.tolerance:
                break
        total = 0.0
        for r in rank:
            total += r
        if total > 0:
            rank = [r / total for r in rank]
        return dict(zip(self.pages, rank))
